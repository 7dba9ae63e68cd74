// The NATS kind against nats-server on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/broker_test_util.h"
#include "src/destination/sender.h"
#include "src/nats/testutil/subscriber.h"
#include "src/testing/brokers.h"
#include "src/testing/test_pki.h"

namespace quorvane::destination {
namespace {

using quorvane::testing::NatsServer;

// A macro rather than a function, because GTEST_SKIP and ASSERT_TRUE return from the function they
// stand in; inside a helper they would leave only the helper and the test would run on. It expands
// to two statements, so it cannot be the body of an if without braces.
#define REQUIRE_NATS(server)                         \
  if (!NatsServer::present()) {                      \
    GTEST_SKIP() << "nats-server is not installed";  \
  }                                                  \
  ASSERT_TRUE((server).ready()) << (server).Log()

// The text names no cause, so a missing stream and a refused token are both expected to give
// exactly this message.
constexpr char kRetried[] = "NATS 投递失败，请检查目标连接、凭证与协议配置";

// The token argument fills the record's own field, apart from any token inside the JSON
// configuration. A refused record is noted as a failure and gives null.
std::shared_ptr<Sender> NewSender(std::string url, std::string config,
                                  std::string token = "") {
  model::Destination d;
  d.id = "n1";
  d.name = "nats";
  d.type = "nats";
  d.url = std::move(url);
  d.token = std::move(token);
  d.config = std::move(base::json::Parse(config)).value();
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

using quorvane::nats::testutil::Subscriber;

TEST(NatsKindTest, OneMessagePerPointOverOneConnection) {
  NatsServer server;
  REQUIRE_NATS(server);
  // Core NATS keeps no messages for late subscribers, so the subscription has to exist before the
  // first send.
  Subscriber sub(server.Url(), "metrics");
  auto sender = NewSender(server.Url(), R"({"subject":"metrics",)"
                                        R"("encoding":"text"})");
  ASSERT_NE(sender, nullptr);
  // Both rounds use the same sender, and the counter starts again in each, so the expected
  // sequence is 0, 1, 0, 1.
  for (int round = 0; round < 2; ++round) {
    SendResult r = sender->Send(base::Context(), "metric", CountingBody(2));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
  }
  // The flush at the end of each send means everything is at the server.
  EXPECT_EQ(sub.Drain(2000), (std::vector<std::string>{
                                 "{\"n\":0}\n", "{\"n\":1}\n", "{\"n\":0}\n",
                                 "{\"n\":1}\n"}));
}

// The same configuration is sent before and after a stream exists, so the stream alone makes the
// difference between failure and success.
TEST(NatsKindTest, JetStreamWaitsForTheStream) {
  NatsServer server;
  REQUIRE_NATS(server);
  auto sender = NewSender(server.Url(), R"({"subject":"orders.in",)"
                                        R"("jetstream":true})");
  ASSERT_NE(sender, nullptr);
  // No stream takes the subject: nobody acknowledges, and the engine
  // retries.
  SendResult r = sender->Send(base::Context(), "logging", CountingBody(1));
  EXPECT_EQ(r.error.message(), kRetried);
  EXPECT_EQ(AsError(r.error), nullptr);

  Subscriber admin(server.Url(), "unused");
  // The pattern orders.> takes in every subject below orders, including the orders.in used here.
  ASSERT_TRUE(admin.AddStream("ORDERS", "orders.>"));

  // A failed send's sender is replaced by the engine; so here.
  sender = NewSender(server.Url(), R"({"subject":"orders.in",)"
                                   R"("jetstream":true})");
  r = sender->Send(base::Context(), "logging", CountingBody(3));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Exactly the three points of the second send: the first attempt had no stream to store it. No
  // wait is needed, since each publish returned only after the stream's acknowledgement.
  EXPECT_EQ(admin.StreamMessages("ORDERS"), 3);
}

// The server accepts a single token, so a successful send shows which of the two sources was used.
// In the third case the configuration holds a wrong token, and the send works only if the record's
// token wins.
TEST(NatsKindTest, TokenFromTheRecordOrTheConfiguration) {
  NatsServer server({"--auth", "s3cret"});
  REQUIRE_NATS(server);
  struct Case {
    const char* label;
    std::string token;
    std::string config;
    bool ok;
  } cases[] = {
      {"record token", "s3cret", R"({"subject":"s"})", true},
      {"configuration token", "", R"({"subject":"s","token":"s3cret"})", true},
      {"record over configuration", "s3cret",
       R"({"subject":"s","token":"wrong"})", true},
      {"none", "", R"({"subject":"s"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sender = NewSender(server.Url(), c.config, c.token);
    ASSERT_NE(sender, nullptr);
    // An empty branch still connects.
    SendResult r = sender->Send(base::Context(), "logging", CountingBody(0));
    EXPECT_EQ(r.error.ok(), c.ok) << r.error.message();
    if (!c.ok) {
      EXPECT_EQ(r.error.message(), kRetried);
    }
  }
}

// The server speaks TLS only, so a client that stays on plain text fails to connect.
TEST(NatsKindTest, TlsSchemeOrSettingTurnsTlsOn) {
  quorvane::testing::TestPki pki;
  NatsServer server({"--tls", "--tlscert", pki.server_cert_file(),
                     "--tlskey", pki.server_key_file()});
  REQUIRE_NATS(server);
  const std::string port = std::to_string(server.port());
  // Every case gets the CA file, so the two expected failures come from missing TLS and from the
  // server name, not from an unknown issuer.
  const std::string ca = R"("tls_ca":")" + pki.ca_file() + R"(")";
  struct Case {
    const char* label;
    std::string url;
    std::string config;
    bool ok;
  } cases[] = {
      {"tls scheme", "tls://localhost:" + port,
       R"({"subject":"s",)" + ca + "}", true},
      {"tls setting", "nats://localhost:" + port,
       R"({"subject":"s","tls":true,)" + ca + "}", true},
      {"neither", "nats://localhost:" + port, R"({"subject":"s",)" + ca + "}",
       false},
      {"name not in the certificate", "tls://localhost:" + port,
       R"({"subject":"s","tls_server_name":"other.test",)" + ca + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto sender = NewSender(c.url, c.config);
    ASSERT_NE(sender, nullptr);
    SendResult r = sender->Send(base::Context(), "logging", CountingBody(1));
    // Only success or failure is compared here; the message just helps to read a failed case.
    EXPECT_EQ(r.error.ok(), c.ok) << r.error.message();
  }
}

}  // namespace
}  // namespace quorvane::destination
