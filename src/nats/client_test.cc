// The NATS client against nats-server on loopback.

#include "src/nats/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/json/value.h"
#include "src/nats/testutil/subscriber.h"
#include "src/testing/brokers.h"
#include "src/testing/test_pki.h"

namespace quorvane::nats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A macro and not a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in, which has to be the test body. The open end lets the caller supply the semicolon.
#define REQUIRE_NATS(server)                                          \
  if (!quorvane::testing::NatsServer::present()) {                   \
    GTEST_SKIP() << "nats-server is not installed";                  \
  }                                                                   \
  ASSERT_TRUE((server).ready()) << (server).Log()

using testutil::Subscriber;

TEST(NatsClientTest, PublishesAndFlushesInOrder) {
  quorvane::testing::NatsServer server;
  REQUIRE_NATS(server);
  // Subscribes before anything is published: core NATS stores nothing, so a message sent earlier
  // would never reach this reader.
  Subscriber sub(server.Url(), "events");
  auto conn = Connection::Connect(base::Context(),
                                  {.url = server.Url(), .name = "quorvane-out-t"});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  for (const char* m : {"one", "two", "three"}) {
    ASSERT_TRUE((*conn)->Publish("events", m).ok());
  }
  // Bounds the flush, which would otherwise wait up to the client's 24 hours for a server that
  // hangs.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  ASSERT_TRUE((*conn)->Flush(ctx).ok());
  // Reading stops after 2000 ms without a message, so an extra fourth message arriving in that
  // time would also fail the comparison.
  EXPECT_EQ(sub.Drain(2000),
            (std::vector<std::string>{"one", "two", "three"}));
}

// Publishes the same subject before and after a stream takes it, on one connection, so it also
// shows that a failed publish leaves the connection usable.
TEST(NatsClientTest, JetStreamWaitsForTheStream) {
  quorvane::testing::NatsServer server;
  REQUIRE_NATS(server);
  auto conn = Connection::Connect(base::Context(), {.url = server.Url()});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  // No stream takes the subject yet: nobody acknowledges.
  EXPECT_FALSE((*conn)->JetStreamPublish(ctx, "orders.new", "x").ok());

  // The subject does not matter here; this client only creates the stream and counts its messages.
  Subscriber admin(server.Url(), "unused");
  ASSERT_TRUE(admin.AddStream("ORDERS", "orders.>"));
  for (const char* m : {"a", "b"}) {
    base::Error err = (*conn)->JetStreamPublish(ctx, "orders.new", m);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Two and not three: the "x" sent before the stream existed was not stored.
  EXPECT_EQ(admin.StreamMessages("ORDERS"), 2);
}

// One server that demands a login meets three clients; only the one with the matching password may
// connect.
TEST(NatsClientTest, LoginCases) {
  quorvane::testing::NatsServer server({"--user", "app", "--pass", "secret"});
  REQUIRE_NATS(server);
  struct Case {
    const char* label;
    Options options;
    bool ok;
  } cases[] = {
      {"right password", {.username = "app", .password = "secret"}, true},
      {"wrong password", {.username = "app", .password = "nope"}, false},
      {"no user", {}, false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set here because the port is known only once the server runs; this is why the loop takes the
    // cases by non-const reference.
    c.options.url = server.Url();
    auto conn = Connection::Connect(base::Context(), c.options);
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message());
  }
}

TEST(NatsClientTest, TlsChecksTheHostName) {
  quorvane::testing::TestPki pki;
  quorvane::testing::NatsServer server({"--tls", "--tlscert",
                                        pki.server_cert_file(), "--tlskey",
                                        pki.server_key_file()});
  REQUIRE_NATS(server);
  // Dials by name rather than by IP address, as the first case expects the certificate to match
  // the name in the URL.
  const std::string url = "tls://localhost:" + std::to_string(server.port());
  struct Case {
    const char* label;
    std::string server_name;
    bool ok;
  } cases[] = {
      {"dialled name in the certificate", "", true},
      {"expected name not in it", "elsewhere.test", false},
  };
  // Both cases trust the same CA and dial the same URL, so the expected name alone decides the
  // result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::json::Value config = base::json::Value::MakeObject();
    config.Set("tls_ca", base::json::Value(pki.ca_file()));
    // An empty name leaves the key out, and the check falls back to the host of the URL.
    if (!c.server_name.empty()) {
      config.Set("tls_server_name", base::json::Value(c.server_name));
    }
    auto tls = transport::TLS(config, false);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    // The options only point at `tls`, which lives until the end of this loop round and so
    // outlasts the call.
    auto conn =
        Connection::Connect(base::Context(), {.url = url, .tls = &*tls});
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message());
  }
}

TEST(NatsClientTest, ConnectEndsAtTheDeadline) {
  // A listener that never answers: the client waits for the server's INFO.
  quorvane::testing::SilentListener silent;
  // Without a listening port the connect could fail at once and pass both checks below without
  // reaching the deadline.
  ASSERT_NE(silent.port(), 0);
  const std::string url = "nats://127.0.0.1:" + std::to_string(silent.port());
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::Connect(ctx, {.url = url});
  EXPECT_FALSE(conn.ok());
  // Far below the 10 s of the connect time-out, with room for a slow host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(8));
}

}  // namespace
}  // namespace quorvane::nats
