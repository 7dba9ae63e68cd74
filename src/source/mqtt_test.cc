// The mqtt consumer against Debian's mosquitto on loopback: a persistent
// session under the flow's own client identifier, acknowledgement only of
// what was stored, and a broker that never answers.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/mqtt/client.h"
#include "src/source/consumer_test_util.h"
#include "src/testing/brokers.h"
#include "src/testing/mosquitto.h"

namespace quorvane::source {
namespace {

using std::chrono::seconds;

class MqttSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::Mosquitto::Installed()) GTEST_SKIP() << "mosquitto absent";
    broker_ = std::make_unique<testing::Mosquitto>();
    ASSERT_TRUE(broker_->Up()) << broker_->Log();
  }
  std::string Config() const {
    return R"({"url":"tcp://)" + broker_->address() +
           R"(","topic":"plant/#","qos":1})";
  }
  void Publish(const std::string& topic, const std::string& payload) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    auto pub = mqtt::Client::Dial(ctx, {.address = broker_->address()});
    ASSERT_TRUE(pub.ok()) << pub.error().message();
    ASSERT_TRUE((*pub)->Publish(ctx, topic, payload, 1, false).ok());
    (*pub)->Disconnect(std::chrono::milliseconds(250));
  }
  // Publishes `prefix`-0, -1, ... a second apart until `done`: a
  // subscription exists once a message published after it arrives.
  // Answers what was published.
  template <typename F>
  std::vector<std::string> PublishUntil(const std::string& topic,
                                        const std::string& prefix, F done) {
    std::vector<std::string> sent;
    for (int i = 0; i < 60 && !done(); ++i) {
      sent.push_back(prefix + "-" + std::to_string(i));
      Publish(topic, sent.back());
      testing::PollUntil(done, seconds(1));
    }
    return sent;
  }
  std::unique_ptr<testing::Mosquitto> broker_;
};

TEST_F(MqttSourceTest, SessionOfTheFlowKeepsWhatCameWhileStopped) {
  Sink sink;
  Adapter a = sink.Make("mqtt", Config());
  std::vector<std::string> sent;
  {
    Running run(a);
    sent = PublishUntil("plant/a", "one",
                        [&] { return !sink.Batches().empty(); });
    ASSERT_FALSE(sink.Batches().empty());
    EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
  }
  EXPECT_EQ(sink.Batches()[0].tags.at("mqtt_topic"), "plant/a");
  Publish("plant/b", "while-stopped");
  sent.push_back("while-stopped");
  Running again(a);
  ASSERT_TRUE(testing::PollUntil([&] {
    const std::vector<std::string> got = sink.Data();
    return !got.empty() && got.back() == "while-stopped";
  }, seconds(60)));
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  // Each message once: what was acknowledged does not come again.
  std::vector<std::string> got = sink.Data();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_NE(broker_->Log().find("quorvane-f1"), std::string::npos)
      << broker_->Log();
}

TEST_F(MqttSourceTest, RefusedMessageComesAgainWhenTheSessionResumes) {
  Sink sink;
  Adapter a = sink.Make("mqtt", Config());
  // Read only after the run is stopped, which joins the thread writing it.
  std::vector<std::string> refused;
  sink.Refuse([&](const model::Batch& b) {
    refused.push_back(b.data.value_or(""));
    return true;
  });
  std::vector<std::string> sent;
  {
    Running run(a);
    sent = PublishUntil("plant/x", "refused", [&] { return run.Done(); });
    EXPECT_TRUE(base::Is(run.Stop(), ErrTestRefused));
  }
  EXPECT_TRUE(sink.Batches().empty());
  ASSERT_EQ(refused.size(), 1u);
  sink.Refuse(nullptr);
  Running again(a);
  // A message published before the first subscription took hold reached no
  // session and is not owed; the refused one was never acknowledged and
  // comes again.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        const std::vector<std::string> got = sink.Data();
        return std::find(got.begin(), got.end(), refused[0]) != got.end();
      },
      seconds(60)))
      << refused[0];
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  for (const std::string& d : sink.Data()) {
    EXPECT_NE(std::find(sent.begin(), sent.end(), d), sent.end()) << d;
  }
}

// A broker that accepts one connection, grants the session and then never
// answers again.
class MuteAfterConnAck {
 public:
  MuteAfterConnAck() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      if (read(c, buf, sizeof buf) > 0) {
        const unsigned char connack[] = {0x20, 0x02, 0x00, 0x00};
        (void)!write(c, connack, sizeof connack);
        while (read(c, buf, sizeof buf) > 0) {
        }
      }
      close(c);
    });
  }
  ~MuteAfterConnAck() {
    shutdown(fd_, SHUT_RDWR);  // ends an accept still waiting
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(MqttSourceTimeoutTest, SubscriptionNeverGrantedTimesOut) {
  MuteAfterConnAck broker;
  ASSERT_NE(broker.port(), 0);
  Sink sink;
  Adapter a = sink.Make("mqtt", R"({"url":"tcp://127.0.0.1:)" +
                                    std::to_string(broker.port()) +
                                    R"(","topic":"t"})");
  EXPECT_EQ(a.Run(base::Context()).message(), "MQTT 订阅超时");
}

TEST(MqttSourceTimeoutTest, BrokerThatNeverAnswersTimesOut) {
  testing::SilentListener silent;
  Sink sink;
  Adapter a = sink.Make("mqtt", R"({"url":"tcp://127.0.0.1:)" +
                                    std::to_string(silent.port()) +
                                    R"(","topic":"t"})");
  EXPECT_EQ(a.Run(base::Context()).message(), "MQTT 连接超时");
}

}  // namespace
}  // namespace quorvane::source
