// The amqp consumer against rabbitmq-server on loopback. Erlang takes long
// to start, so the tests share one broker and keep apart by queue names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/amqp/testutil/admin.h"
#include "src/base/context.h"
#include "src/source/consumer_test_util.h"
#include "src/testing/brokers.h"

namespace quorvane::source {
namespace {

using quorvane::testing::RabbitServer;

std::string Config(const RabbitServer& server, const std::string& queue) {
  return R"({"url":"amqp://plume:plume@127.0.0.1:)" +
         std::to_string(server.port()) + R"(","queue":")" + queue + R"("})";
}

class AmqpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RabbitServer::present()) GTEST_SKIP() << "rabbitmq-server is absent";
    ASSERT_TRUE(server_.ready()) << server_.Log();
    ASSERT_TRUE(admin_.ok());
  }
  RabbitServer& server_ = RabbitServer::Shared();
  amqp::testutil::Admin admin_{server_.port()};
};

TEST_F(AmqpSourceTest, StoresEachMessageThenAcknowledgesIt) {
  ASSERT_TRUE(admin_.DeclareQueue("src.ok"));
  ASSERT_TRUE(admin_.Publish("src.ok", "m1"));
  ASSERT_TRUE(admin_.Publish("src.ok", "m2"));
  Sink sink;
  Adapter a = sink.Make("amqp", Config(server_, "src.ok"));
  Running run(a);
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"m1", "m2"}));
  const model::Batch b = sink.Batches()[0];
  EXPECT_EQ(b.tags.at("amqp_routing_key"), "src.ok");
  EXPECT_EQ(b.tags.at("amqp_exchange"), "");
  // Acknowledged: nothing comes back once the consumer has gone.
  EXPECT_EQ(admin_.Count("src.ok"), 0);
}

TEST_F(AmqpSourceTest, RefusedMessageGoesBackToTheQueue) {
  ASSERT_TRUE(admin_.DeclareQueue("src.refused"));
  ASSERT_TRUE(admin_.Publish("src.refused", "kept"));
  Sink sink;
  sink.Refuse([](const model::Batch&) { return true; });
  Adapter a = sink.Make("amqp", Config(server_, "src.refused"));
  {
    Running run(a);
    ASSERT_TRUE(run.WaitDone());
    EXPECT_TRUE(base::Is(run.Stop(), ErrTestRefused));
  }
  EXPECT_TRUE(testing::PollUntil(
      [&] { return admin_.Count("src.refused") == 1; }));
  sink.Refuse(nullptr);
  Running again(a);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"kept"}));
}

TEST_F(AmqpSourceTest, DeletedQueueEndsTheRun) {
  ASSERT_TRUE(admin_.DeclareQueue("src.deleted"));
  ASSERT_TRUE(admin_.Publish("src.deleted", "first"));
  Sink sink;
  Adapter a = sink.Make("amqp", Config(server_, "src.deleted"));
  Running run(a);
  ASSERT_TRUE(sink.WaitFor(1));
  ASSERT_TRUE(admin_.DeleteQueue("src.deleted"));
  ASSERT_TRUE(run.WaitDone());
  EXPECT_EQ(run.Stop().message(), "AMQP 连接关闭");
}

TEST_F(AmqpSourceTest, MissingQueueFailsTheConsume) {
  Sink sink;
  Adapter a = sink.Make("amqp", Config(server_, "src.absent"));
  const base::Error err = a.Run(base::Context());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message(), "AMQP 连接关闭");
}

}  // namespace
}  // namespace quorvane::source
