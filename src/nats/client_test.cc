// The NATS client against nats-server on loopback.

#include "src/nats/client.h"

#include <nats/nats.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/base/json/value.h"
#include "src/testing/brokers.h"
#include "src/testing/test_pki.h"

namespace quorvane::nats {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

#define REQUIRE_NATS(server)                                          \
  if (!quorvane::testing::NatsServer::present()) {                   \
    GTEST_SKIP() << "nats-server is not installed";                  \
  }                                                                   \
  ASSERT_TRUE((server).ready()) << (server).Log()

// A plain subscriber of the library's own, to read back what was sent.
class Subscriber {
 public:
  Subscriber(const std::string& url, const char* subject) {
    EXPECT_EQ(natsConnection_ConnectTo(&nc_, url.c_str()), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub_, nc_, subject), NATS_OK);
    EXPECT_EQ(natsConnection_Flush(nc_), NATS_OK);
  }
  ~Subscriber() {
    natsSubscription_Destroy(sub_);
    natsConnection_Destroy(nc_);
  }
  // The next message's data; empty after 10 s without one.
  std::string Next() {
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub_, 10000) != NATS_OK) return "";
    std::string data(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
    return data;
  }
  natsConnection* nc() { return nc_; }

 private:
  natsConnection* nc_ = nullptr;
  natsSubscription* sub_ = nullptr;
};

TEST(NatsClientTest, PublishesAndFlushesInOrder) {
  quorvane::testing::NatsServer server;
  REQUIRE_NATS(server);
  Subscriber sub(server.Url(), "events");
  auto conn = Connection::Connect(base::Context(),
                                  {.url = server.Url(), .name = "quorvane-out-t"});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  for (const char* m : {"one", "two", "three"}) {
    ASSERT_TRUE((*conn)->Publish("events", m).ok());
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  ASSERT_TRUE((*conn)->Flush(ctx).ok());
  EXPECT_EQ(sub.Next(), "one");
  EXPECT_EQ(sub.Next(), "two");
  EXPECT_EQ(sub.Next(), "three");
}

TEST(NatsClientTest, JetStreamWaitsForTheStream) {
  quorvane::testing::NatsServer server;
  REQUIRE_NATS(server);
  auto conn = Connection::Connect(base::Context(), {.url = server.Url()});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  // No stream takes the subject yet: nobody acknowledges.
  EXPECT_FALSE((*conn)->JetStreamPublish(ctx, "orders.new", "x").ok());

  Subscriber admin(server.Url(), "unused");
  jsCtx* js = nullptr;
  ASSERT_EQ(natsConnection_JetStream(&js, admin.nc(), nullptr), NATS_OK);
  jsStreamConfig config;
  jsStreamConfig_Init(&config);
  config.Name = "ORDERS";
  const char* subjects[] = {"orders.>"};
  config.Subjects = subjects;
  config.SubjectsLen = 1;
  jsStreamInfo* info = nullptr;
  ASSERT_EQ(js_AddStream(&info, js, &config, nullptr, nullptr), NATS_OK);
  jsStreamInfo_Destroy(info);

  for (const char* m : {"a", "b"}) {
    base::Error err = (*conn)->JetStreamPublish(ctx, "orders.new", m);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  ASSERT_EQ(js_GetStreamInfo(&info, js, "ORDERS", nullptr, nullptr), NATS_OK);
  EXPECT_EQ(info->State.Msgs, 2u);
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
}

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
  const std::string url = "tls://localhost:" + std::to_string(server.port());
  struct Case {
    const char* label;
    std::string server_name;
    bool ok;
  } cases[] = {
      {"dialled name in the certificate", "", true},
      {"expected name not in it", "elsewhere.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::json::Value config = base::json::Value::MakeObject();
    config.Set("tls_ca", base::json::Value(pki.ca_file()));
    if (!c.server_name.empty()) {
      config.Set("tls_server_name", base::json::Value(c.server_name));
    }
    auto tls = transport::TLS(config, false);
    ASSERT_TRUE(tls.ok()) << tls.error().message();
    auto conn =
        Connection::Connect(base::Context(), {.url = url, .tls = &*tls});
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message());
  }
}

TEST(NatsClientTest, ConnectEndsAtTheDeadline) {
  // A listener that never answers: the client waits for the server's INFO.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "nats://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::Connect(ctx, {.url = url});
  EXPECT_FALSE(conn.ok());
  // Far below the 10 s of the connect time-out, with room for a slow host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(8));
  close(fd);
}

}  // namespace
}  // namespace quorvane::nats
