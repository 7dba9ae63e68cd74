// The nats consumer against nats-server (JetStream on) on loopback: a
// durable consumer created on first start and resumed after, a refused
// JetStream message redelivered with the rest of its fetch, and core
// subscriptions that lose what the store refuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/nats/client.h"
#include "src/nats/testutil/subscriber.h"
#include "src/source/consumer_test_util.h"
#include "src/testing/brokers.h"

namespace quorvane::source {
namespace {

using quorvane::testing::NatsServer;
using std::chrono::seconds;

// Each test gets a fresh fixture, and with it its own server, so the streams and durables of one
// test do not show up in another. SetUp opens two clients on that server: publisher_ sends the
// messages and admin_ is used to add streams.
class NatsSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without the
    // binary reports a skip and not a failure.
    if (!NatsServer::present()) GTEST_SKIP() << "nats-server is absent";
    ASSERT_TRUE(server_.ready()) << server_.Log();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    auto conn = nats::Connection::Connect(ctx, {.url = server_.Url()});
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    publisher_ = std::move(*conn);
    admin_ = std::make_unique<nats::testutil::Subscriber>(server_.Url(),
                                                          "unused");
  }
  // A fatal assertion here ends only this helper. The calling test runs on and then fails at its
  // own wait or comparison.
  void JsPublish(const std::string& subject, const std::string& data) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    ASSERT_TRUE(publisher_->JetStreamPublish(ctx, subject, data).ok());
  }
  // The flush follows each publish so that the message is not left waiting on the client side
  // while a test polls for it. The 30 s limit bounds the flush only.
  void Publish(const std::string& subject, const std::string& data) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
    ASSERT_TRUE(publisher_->Publish(subject, data).ok());
    ASSERT_TRUE(publisher_->Flush(ctx).ok());
  }
  // `extra` is pasted in as raw JSON members after a comma, so it must hold at least one member,
  // without braces: "subject":"ev.>" becomes the second member after "url".
  std::string Config(const std::string& extra) const {
    return R"({"url":")" + server_.Url() + "\"," + extra + "}";
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  // Declared first and therefore destroyed last: both clients below are gone before their server
  // goes.
  NatsServer server_;
  std::unique_ptr<nats::Connection> publisher_;
  std::unique_ptr<nats::testutil::Subscriber> admin_;
};

// Both runs share one adapter and one sink, so the counts given to WaitFor add up over the runs.
TEST_F(NatsSourceTest, DurableStartsAtTheFirstMessageAndResumes) {
  // A stream of other subjects whose name sorts first: the lookup goes by
  // subject.
  ASSERT_TRUE(admin_->AddStream("AAA", "other.>"));
  ASSERT_TRUE(admin_->AddStream("EV", "ev.>"));
  for (const char* v : {"1", "2", "3"}) JsPublish("ev.a", v);
  Sink sink;
  Adapter a = sink.Make("nats", Config(R"("subject":"ev.>","durable":"d1")"));
  {
    Running run(a);
    ASSERT_TRUE(sink.WaitFor(3));
    EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
  }
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sink.Batches()[0].tags.at("nats_subject"), "ev.a");
  // Published while no run is active, so "4" can reach the sink only through the second run.
  JsPublish("ev.b", "4");
  Running again(a);
  ASSERT_TRUE(sink.WaitFor(4));
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  // Exact equality also proves the resume: a replay of "1" to "3" would add entries and break it.
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(NatsSourceTest, RefusedJetStreamMessageIsRedeliveredWithTheRest) {
  ASSERT_TRUE(admin_->AddStream("RF", "rf.>"));
  for (const char* v : {"a", "b", "c"}) JsPublish("rf.x", v);
  Sink sink;
  sink.Refuse([](const model::Batch& b) { return b.data == "b"; });
  Adapter a = sink.Make("nats", Config(R"("subject":"rf.>","durable":"d2")"));
  {
    Running run(a);
    ASSERT_TRUE(run.WaitDone());
    EXPECT_TRUE(base::Is(run.Stop(), ErrTestRefused));
  }
  // The run ended at the refusal of "b": neither "b" nor the later "c" was recorded.
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"a"}));
  // Without lifting the refusal the second run would end at "b" again. The sink still holds "a",
  // so the wait for 3 needs just "b" and "c".
  sink.Refuse(nullptr);
  Running again(a);
  // "c" was fetched with "b" but never acknowledged: it comes back once
  // the server's acknowledgement wait (30 s) has passed.
  ASSERT_TRUE(sink.WaitFor(3, seconds(120)));
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  // Sorted because the test does not fix the order of redelivery. The comparison still catches a
  // second copy of "a", which was acknowledged.
  EXPECT_EQ(Sorted(sink.Data()), (std::vector<std::string>{"a", "b", "c"}));
}

// Stops after the first of 300 messages and expects a plain cancellation. The number received is
// not checked, since it depends on timing.
TEST_F(NatsSourceTest, StopsPromptlyWhileMessagesKeepComing) {
  ASSERT_TRUE(admin_->AddStream("LOAD", "load.>"));
  for (int i = 0; i < 300; ++i) JsPublish("load.x", std::to_string(i));
  Sink sink;
  Adapter a =
      sink.Make("nats", Config(R"("subject":"load.>","durable":"d3")"));
  Running run(a);
  ASSERT_TRUE(sink.WaitFor(1));
  EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
}

TEST_F(NatsSourceTest, CoreMessageTheStoreRefusesIsLost) {
  Sink sink;
  sink.Refuse([](const model::Batch& b) { return b.data == "lost"; });
  Adapter a = sink.Make("nats", Config(R"("subject":"core.*")"));
  {
    Running run(a);
    // The subscription exists once a message published after it arrives.
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          // Each poll that finds the sink empty publishes another probe, so several may arrive.
          // Only the first batch is examined for that reason.
          if (!sink.Batches().empty()) return true;
          Publish("core.a", "probe");
          return false;
        },
        seconds(60)));
    EXPECT_EQ(sink.Batches()[0].tags.at("nats_subject"), "core.a");
    Publish("core.a", "lost");
    ASSERT_TRUE(run.WaitDone());
    EXPECT_TRUE(base::Is(run.Stop(), ErrTestRefused));
  }
  Running again(a);
  // The sink still holds the probes of the first run, so a non-empty sink proves nothing here; the
  // poll looks for "after" itself and publishes it again until it shows up.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        const std::vector<std::string> got = sink.Data();
        if (std::find(got.begin(), got.end(), "after") != got.end()) {
          return true;
        }
        Publish("core.b", "after");
        return false;
      },
      seconds(60)));
  // The refusal is still in force during this run, so a "lost" that came back would have ended it
  // with ErrTestRefused instead of a cancellation.
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  const std::vector<std::string> got = sink.Data();
  EXPECT_EQ(std::count(got.begin(), got.end(), "lost"), 0);
}

}  // namespace
}  // namespace quorvane::source
