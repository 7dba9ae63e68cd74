// The AMQP kind: its confirmation groups against a recording publisher, and
// its deliveries against rabbitmq-server on loopback (one broker for the
// test binary; Erlang takes long to start).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/amqp/testutil/admin.h"
#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/broker_test_util.h"
#include "src/destination/kinds/amqp.h"
#include "src/destination/sender.h"
#include "src/point/decode.h"
#include "src/testing/brokers.h"

namespace quorvane::destination {
namespace {

using quorvane::amqp::Confirms;
using quorvane::testing::RabbitServer;

// What a Sender reports for a plain failure. The first test calls PublishPoints directly and so
// sees the kind's own text instead.
constexpr char kRetried[] =
    "AMQP / RabbitMQ 投递失败，请检查目标连接、凭证与协议配置";

// Counts publishes and notes how many had gone out at each wait.
class RecordingPublisher : public quorvane::amqp::Publisher {
 public:
  // Every wait gets this same answer, so a failing one already ends the branch at its first group.
  explicit RecordingPublisher(Confirms answer) : answer_(answer) {}
  base::Error Publish(const base::Context&,
                      const quorvane::amqp::Message& m) override {
    ++published_;
    ++pending_;
    EXPECT_EQ(m.routing_key, "rk");
    // The test's config sets no encoding, so this also pins the content type of the default one.
    EXPECT_EQ(m.content_type, "application/x-ndjson");
    return base::Error();
  }
  size_t pending() const override { return pending_; }
  base::Result<Confirms> WaitConfirms(const base::Context&) override {
    // Records the running total, which is not reset with the pending count: 130 points give 64,
    // 128, 130 rather than 64, 64, 2.
    waits_.push_back(published_);
    pending_ = 0;
    return answer_;
  }
  const std::vector<size_t>& waits() const { return waits_; }

 private:
  Confirms answer_;
  size_t published_ = 0;
  size_t pending_ = 0;
  std::vector<size_t> waits_;
};

// Publishes the first N of 130 decoded points through a fresh recorder per case, then compares
// where the waits fell and how the broker's answer was turned into an error. No broker is needed.
TEST(AmqpKindTest, ConfirmationGroupsAndTheirOutcomes) {
  model::Destination d;
  d.type = "amqp";
  d.config = std::move(base::json::Parse(R"({"routing_key":"rk"})")).value();
  // Has to hold at least as many points as the largest case, since `first(c.points)` below must
  // not reach past the end.
  const std::string body = CountingBody(130);
  std::vector<point::Point> points;
  {
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    ASSERT_TRUE(dec->Decode(body, &points,
                            {point::WithPrecision(point::Precision::kNanosecond)})
                    .ok());
  }
  struct Case {
    const char* label;
    size_t points;
    Confirms answer;
    // Total publishes at each expected wait. The failing cases list only 64, which shows that
    // nothing is published after a bad group.
    std::vector<size_t> waits;
    std::string error;  // "" : none
    bool permanent;
  } cases[] = {
      {"130 points", 130, {}, {64, 128, 130}, "", false},
      {"exactly one group", 64, {}, {64}, "", false},
      {"one point", 1, {}, {1}, "", false},
      {"no point", 0, {}, {}, "", false},
      {"refused", 130, {.nacked = true}, {64}, "AMQP publisher NACK", false},
      {"returned", 130, {.returned = true}, {64}, "AMQP 消息没有可路由的队列",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RecordingPublisher publisher(c.answer);
    const SendCall call{base::Context(), d, *transport::DefaultHttpClient(),
                        "logging", body,
                        std::span<const point::Point>(points).first(c.points)};
    base::Error err = kinds::amqp::PublishPoints(call, publisher);
    EXPECT_EQ(publisher.waits(), c.waits);
    EXPECT_EQ(err.message(), c.error);
    // AsError gives null for an error that is not a delivery error; such a plain error counts as
    // not permanent, as in the "refused" case.
    EXPECT_EQ(AsError(err) != nullptr && AsError(err)->permanent, c.permanent);
  }
}

// Sends through real Senders: first an empty branch and one of 130 points to a plain queue, whose
// count and first message are inspected, then three configurations that must fail. The broker is
// shared by the test binary, so the counts rely on no other test using these queue names.
TEST(AmqpKindTest, DeliversToRabbitMQ) {
  // A machine without the broker skips the test, but a broker that is installed and does not come
  // up fails it.
  if (!RabbitServer::present()) GTEST_SKIP() << "rabbitmq-server is absent";
  RabbitServer& server = RabbitServer::Shared();
  ASSERT_TRUE(server.ready()) << server.Log();
  quorvane::amqp::testutil::Admin admin(server.port());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.DeclareQueue("kind.events"));
  // Holds a single message, so the three points sent to it in the failing case overrun it.
  ASSERT_TRUE(admin.DeclareQueue("kind.full", /*max_length=*/1));

  // Takes the inside of a JSON object, without braces, as the config. A failed creation returns
  // null, because ASSERT macros cannot be used in a lambda that returns a value; callers assert on
  // the result themselves.
  auto sender_for = [&](const std::string& extra) {
    model::Destination d;
    d.id = "a1";
    d.name = "rabbit";
    d.type = "amqp";
    d.url = server.Url();
    d.config = std::move(base::json::Parse("{" + extra + "}")).value();
    auto s = Sender::New(nullptr, d);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  };

  // No user name or password: the default account (plume) logs in.
  EXPECT_EQ(kinds::amqp::DefaultAccount().username, "plume");
  auto sender = sender_for(R"("routing_key":"kind.events")");
  ASSERT_NE(sender, nullptr);
  // A branch without points must succeed and leave the queue empty.
  SendResult r = sender->Send(base::Context(), "logging", CountingBody(0));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(admin.Count("kind.events"), 0);
  // More than two full groups over the sender used just before, so every group has to be counted
  // for the total to reach 130.
  r = sender->Send(base::Context(), "logging", CountingBody(130));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(admin.Count("kind.events"), 130);
  std::optional<quorvane::amqp::testutil::Admin::Got> got =
      admin.Get("kind.events");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->content_type, "application/x-ndjson");
  // Delivery mode 2 is AMQP's mark for a persistent message.
  EXPECT_EQ(got->delivery_mode, 2);
  EXPECT_FALSE(got->has_headers);
  // The message at the head of the queue carries the first point, so publishing kept the order of
  // the branch.
  EXPECT_NE(got->body.find(R"("fields":{"n":0})"), std::string::npos)
      << got->body;

  struct Case {
    const char* label;
    std::string config;
    std::string error;
    bool permanent;
  } cases[] = {
      {"no binding for the key", R"("routing_key":"kind.nowhere")",
       "AMQP 消息没有可路由的队列", true},
      {"full queue refuses", R"("routing_key":"kind.full")", kRetried, false},
      {"wrong password",
       R"("routing_key":"kind.events","username":"plume","password":"x")",
       kRetried, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case needs its own sender, as the routing key and the account come from the config it
    // is created with.
    auto s = sender_for(c.config);
    ASSERT_NE(s, nullptr);
    SendResult failed = s->Send(base::Context(), "logging", CountingBody(3));
    EXPECT_EQ(failed.error.message(), c.error);
    EXPECT_EQ(AsError(failed.error) != nullptr &&
                  AsError(failed.error)->permanent,
              c.permanent);
    s->Close();
  }
}

}  // namespace
}  // namespace quorvane::destination
