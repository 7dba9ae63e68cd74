// The AMQP publisher against rabbitmq-server on loopback. Erlang takes long
// to start, so one test walks every case on one broker.

#include "src/amqp/client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/amqp/testutil/admin.h"
#include "src/testing/brokers.h"

namespace quorvane::amqp {
namespace {

using quorvane::testing::RabbitServer;
using std::chrono::seconds;

TEST(AmqpClientTest, ConfirmsNacksReturnsAndLogins) {
  if (!RabbitServer::present()) GTEST_SKIP() << "rabbitmq-server is absent";
  RabbitServer& server = RabbitServer::Shared();
  ASSERT_TRUE(server.ready()) << server.Log();
  testutil::Admin admin(server.port());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.DeclareQueue("client.events"));
  ASSERT_TRUE(admin.DeclareQueue("client.full", /*max_length=*/1));

  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(60));
  auto conn = Connection::Dial(
      ctx, {.url = server.Url(), .username = "plume", .password = "plume"});
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  Connection& c = **conn;
  base::CancelCallback watch = c.Watch(ctx);

  struct Case {
    const char* label;
    const char* routing_key;
    int messages;
    Confirms want;
  } cases[] = {
      {"routed", "client.events", 3, {}},
      {"no queue for the key", "client.nowhere", 2, {.returned = true}},
      {"queue full", "client.full", 2, {.nacked = true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    for (int i = 0; i < k.messages; ++i) {
      ASSERT_TRUE(c.Publish(ctx, {.routing_key = k.routing_key,
                                  .content_type = "text/plain",
                                  .body = "m" + std::to_string(i)})
                      .ok());
    }
    EXPECT_EQ(c.pending(), size_t(k.messages));
    base::Result<Confirms> got = c.WaitConfirms(ctx);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->nacked, k.want.nacked);
    EXPECT_EQ(got->returned, k.want.returned);
    EXPECT_EQ(c.pending(), 0u);
  }
  EXPECT_EQ(admin.Count("client.events"), 3);
  std::optional<testutil::Admin::Got> first = admin.Get("client.events");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "m0");
  EXPECT_EQ(first->content_type, "text/plain");
  EXPECT_EQ(first->delivery_mode, 2);
  EXPECT_FALSE(first->has_headers);

  // A wrong password is refused at login.
  auto refused = Connection::Dial(
      ctx, {.url = server.Url(), .username = "plume", .password = "nope"});
  EXPECT_FALSE(refused.ok());

  // A listener that never answers: the login waits until the deadline.
  quorvane::testing::SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  auto [short_ctx, cancel_short] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  auto stuck = Connection::Dial(
      short_ctx, {.url = "amqp://127.0.0.1:" + std::to_string(silent.port()),
                  .username = "plume", .password = "plume"});
  EXPECT_FALSE(stuck.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace quorvane::amqp
