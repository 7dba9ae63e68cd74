// The MQTT kind against Debian's mosquitto on loopback, read back by our
// own client subscribed at QoS 2 (a message arrives at the lower of its
// publish QoS and the subscription's).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/mqtt/client.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/testing/mosquitto.h"
#include "src/testing/poll.h"

namespace quorvane::destination {
namespace {

using std::chrono::seconds;

// Builds a serialized batch of n points that share name and time and differ only in field n,
// counting from 0, so a receiver can check both count and order. Body(0) is a batch without
// points.
std::string Body(int n) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {point::NewKV("n", int64_t{i})};
    pb.time = 1700000000000000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

class MqttKindTest : public ::testing::Test {
 protected:
  // One 60-second deadline covers the whole test, so a Receive whose message never comes ends in
  // an error instead of hanging.
  void SetUp() override {
    if (!testing::Mosquitto::Installed()) GTEST_SKIP() << "mosquitto absent";
    ASSERT_TRUE(broker_.Up()) << broker_.Log();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(60));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    // TearDown also runs after a skipped or failed SetUp, when cancel_ was never set.
    if (cancel_) cancel_();
  }

  // Returns null after recording a failed dial, so callers assert on the result. It must be called
  // before the publish it should see, unless the message is retained.
  std::unique_ptr<mqtt::Client> Subscriber(const std::string& filter) {
    auto c = mqtt::Client::Dial(ctx_, {.address = broker_.address()});
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    const mqtt::Subscription subs[] = {{filter, 2}};
    EXPECT_TRUE(c.value()->Subscribe(ctx_, subs).ok());
    return std::move(c).value();
  }

  // Builds a sender for the fixture's broker from a JSON configuration. A refused configuration is
  // recorded as a failure and gives null.
  std::shared_ptr<Sender> NewSender(const std::string& config) {
    model::Destination d;
    d.id = "m1";
    d.name = "mqtt";
    d.type = "mqtt";
    d.url = "tcp://" + broker_.address();
    d.config = std::move(base::json::Parse(config)).value();
    auto s = Sender::New(nullptr, d);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  testing::Mosquitto broker_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

// Since the subscription is at QoS 2, the received QoS equals the published one: the lower of 1
// and 2 is 1. That makes m->qos a direct reading of what the kind sent.
TEST_F(MqttKindTest, OneMessagePerPointAtTheConfiguredQos) {
  struct Case {
    const char* label;
    const char* qos;  // JSON member, or empty
    uint8_t want;
  };
  // The text value "2" is not read as a number, so it falls back to 1 rather than 2.
  const Case cases[] = {
      {"qos 2.0 is QoS 2", R"(,"qos":2.0)", 2},
      {"qos as text counts as absent", R"(,"qos":"2")", 1},
      {"qos 0", R"(,"qos":0)", 0},
      {"absent", "", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case has its own topic, q/0 to q/3, so a message left over from one case cannot be
    // received in the next.
    const std::string topic = "q/" + std::to_string(n++);
    auto sub = Subscriber(topic);
    ASSERT_NE(sub, nullptr);
    auto sender = NewSender(R"({"topic":")" + topic + R"(","encoding":"text")" +
                            std::string(c.qos) + "}");
    ASSERT_NE(sender, nullptr);
    SendResult r = sender->Send(ctx_, "metric", Body(3));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, 204);
    // The points must arrive in batch order, each as its own message with a trailing newline from
    // the text encoding.
    for (int i = 0; i < 3; ++i) {
      auto m = sub->Receive(ctx_);
      ASSERT_TRUE(m.ok()) << m.error().message();
      EXPECT_EQ(m->payload, "{\"n\":" + std::to_string(i) + "}\n");
      EXPECT_EQ(m->qos, c.want);
      ASSERT_TRUE(sub->Ack(ctx_, m.value()).ok());
    }
  }
}

// Both messages are sent while nobody is subscribed, so only one the broker retained can still
// reach the later subscriber. The text "true" must not count as the boolean.
TEST_F(MqttKindTest, RetainOnlyWhenTrueAsABoolean) {
  auto yes = NewSender(R"({"topic":"r/yes","retain":true})");
  auto text = NewSender(R"({"topic":"r/text","retain":"true"})");
  ASSERT_NE(yes, nullptr);
  ASSERT_NE(text, nullptr);
  ASSERT_TRUE(yes->Send(ctx_, "metric", Body(1)).error.ok());
  ASSERT_TRUE(text->Send(ctx_, "metric", Body(1)).error.ok());
  // Retained messages reach a new subscriber before anything published
  // after it subscribed.
  auto sub = Subscriber("r/#");
  ASSERT_NE(sub, nullptr);
  // This message marks the end: once it arrives, every retained message has been delivered, so the
  // loop needs no timeout to prove that r/text is missing.
  auto end = NewSender(R"({"topic":"r/end"})");
  ASSERT_TRUE(end->Send(ctx_, "metric", Body(1)).error.ok());
  std::set<std::string> retained;
  for (;;) {
    auto m = sub->Receive(ctx_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    if (m->topic == "r/end") break;
    EXPECT_TRUE(m->retain);
    retained.insert(m->topic);
  }
  EXPECT_EQ(retained, std::set<std::string>{"r/yes"});
}

// A call without points still connects, which is enough for the broker to log the client
// identifier.
TEST_F(MqttKindTest, EmptyBranchConnectsWithARandomIdentifierPerSender) {
  auto a = NewSender(R"({"topic":"e"})");
  auto b = NewSender(R"({"topic":"e"})");
  auto named = NewSender(R"({"topic":"e","client_id":"named-one"})");
  // The sends run one after another, so the log lists the connections in this order and ids[0] to
  // ids[2] belong to a, b and named.
  for (auto* s : {&a, &b, &named}) {
    ASSERT_NE(*s, nullptr);
    SendResult r = (*s)->Send(ctx_, "metric", Body(0));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
  }
  // The broker logs every connection with its client identifier:
  // "New client connected from <address> as <id> (...".
  std::vector<std::string> ids;
  // The log may lag behind the connections, so it is read again until three entries show up.
  // Clearing ids on each pass keeps earlier entries from being counted twice.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        const std::string log = broker_.Log();
        ids.clear();
        const std::string_view kFrom = "New client connected from ";
        for (size_t at = log.find(kFrom); at != std::string::npos;
             at = log.find(kFrom, at + 1)) {
          const size_t as = log.find(" as ", at + kFrom.size());
          if (as == std::string::npos) break;
          // The identifier starts 4 characters after the match, past " as ", and ends at the next
          // space. With the match at 10, named-one runs from 14 to 23, and 23 - 10 - 4 gives its 9
          // characters. A line still being written has no closing space and waits for the next
          // pass.
          const size_t end = log.find(' ', as + 4);
          if (end == std::string::npos) break;
          ids.push_back(log.substr(as + 4, end - as - 4));
        }
        return ids.size() >= 3;
      },
      seconds(30)))
      << broker_.Log();
  // Polling stops at three or more, so this check catches a sender that connected more than once.
  ASSERT_EQ(ids.size(), 3u);
  // 23 characters of the base-32 alphabet.
  const auto random = [](const std::string& id) {
    return id.size() == 23 &&
           id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567") ==
               std::string::npos;
  };
  EXPECT_TRUE(random(ids[0])) << ids[0];
  EXPECT_TRUE(random(ids[1])) << ids[1];
  EXPECT_NE(ids[0], ids[1]);
  EXPECT_EQ(ids[2], "named-one");
}

// A second broker refuses anonymous clients, and the configuration carries no credentials.
TEST_F(MqttKindTest, RefusedLoginIsRetriedUnderTheGenericMessage) {
  testing::Mosquitto closed({.anonymous = false});
  ASSERT_TRUE(closed.Up()) << closed.Log();
  model::Destination d;
  d.id = "m2";
  d.name = "mqtt";
  d.type = "mqtt";
  d.url = "tcp://" + closed.address();
  d.config = std::move(base::json::Parse(R"({"topic":"t"})")).value();
  auto s = Sender::New(nullptr, d);
  ASSERT_TRUE(s.ok());
  SendResult r = s.value()->Send(ctx_, "metric", Body(1));
  EXPECT_EQ(r.error.message(), "MQTT 投递失败，请检查目标连接、凭证与协议配置");
  // The refusal surfaces only as the generic text, with no destination error inside for AsError to
  // find.
  EXPECT_EQ(AsError(r.error), nullptr);
}

}  // namespace
}  // namespace quorvane::destination
