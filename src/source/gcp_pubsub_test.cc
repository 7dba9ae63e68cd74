// The Pub/Sub consumer against the in-process Google fake: messages become
// batches with their tags and are acknowledged once stored; under a store
// that refuses, each message is handed back about a second apart while
// the consumer keeps receiving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/cloud/platform.h"
#include "src/gcp/client.h"
#include "src/gcp/testutil/fake_google.h"
#include "src/kind/probe.h"
#include "src/source/adapter.h"
#include "src/source/kinds/gcp_pubsub.h"
#include "src/store/errors.h"
#include "src/testing/poll.h"

namespace quorvane::source {
namespace {

using gcp::testutil::FakeGoogle;

class PubsubConsumerTest : public ::testing::Test {
 protected:
  PubsubConsumerTest() {
    google_.AddTopic("proj", "t");
    google_.AddSubscription("proj", "s", "t");
    platform_.cloud.pubsub_url = google_.url();
    platform_.cloud.gcp_credentials =
        [json = google_.CredentialsJSON()](std::string_view)
        -> base::Result<std::string> { return json; };
    adapter_.flow.id = "f1";
    adapter_.flow.source.type = "gcp_pubsub";
    adapter_.flow.source.config =
        base::json::Parse(R"({"project":"proj","subscription":"s"})").value();
    adapter_.platform = &platform_;
    adapter_.emit = [this](const base::Context&, model::Batch b) {
      if (refuse_.load() > 0) {
        --refuse_;
        return base::Error(store::ErrQueueFull);
      }
      base::MutexLock lock(&mu_);
      batches_.push_back(std::move(b));
      return base::Error();
    };
    adapter_.refused = [this] { ++refusals_; };
  }

  void Publish(std::vector<gcp::Message> messages) {
    gcp::PubsubClient client(
        {.base_url = google_.url(),
         .token = gcp::NewTokenSource(
             gcp::ParseCredentials(google_.CredentialsJSON()).value(),
             std::string(gcp::kScopePubsub))});
    ASSERT_TRUE(client.Publish(base::Context(), "proj", "t", messages).ok());
  }

  // Runs the consumer until `done` holds, then stops it; its result.
  template <typename F>
  base::Error RunUntil(F done) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    base::Error result;
    std::thread runner([&, ctx = ctx] { result = adapter_.Run(ctx); });
    EXPECT_TRUE(testing::PollUntil(done, std::chrono::seconds(30)));
    cancel();
    runner.join();
    return result;
  }

  size_t stored() {
    base::MutexLock lock(&mu_);
    return batches_.size();
  }

  FakeGoogle google_;
  Platform platform_;
  Adapter adapter_;
  std::atomic<int> refuse_{0};
  std::atomic<int> refusals_{0};
  base::Mutex mu_;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
};

TEST_F(PubsubConsumerTest, StoresEachMessageThenAcknowledges) {
  Publish({{"one", {{"region", "eu"}}}, {"two", {}}, {"three", {}}});
  base::Error err = RunUntil(
      [&] { return stored() == 3 && google_.unacked("proj", "s") == 0; });
  EXPECT_TRUE(err.ok()) << err.message();
  base::MutexLock lock(&mu_);
  ASSERT_EQ(batches_.size(), 3u);
  EXPECT_EQ(batches_[0].data, "one");
  EXPECT_EQ(batches_[0].tags.at("pubsub_region"), "eu");
  EXPECT_FALSE(batches_[0].tags.at("pubsub_message_id").empty());
  EXPECT_EQ(batches_[1].tags.count("pubsub_region"), 0u);
  EXPECT_EQ(batches_[2].data, "three");
  EXPECT_EQ(google_.nacks(), 0);
}

TEST_F(PubsubConsumerTest, RefusedMessagesAreHandedBackAndReceivingGoesOn) {
  refuse_ = 3;
  Publish({{"kept", {}}});
  const auto start = std::chrono::steady_clock::now();
  base::Error err = RunUntil(
      [&] { return stored() == 1 && google_.unacked("proj", "s") == 0; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(err.ok()) << err.message();
  // Three refusals, each handed back and shown, then stored once.
  EXPECT_EQ(google_.nacks(), 3);
  EXPECT_EQ(refusals_.load(), 3);
  EXPECT_EQ(stored(), 1u);
  // About a second apart: no hot loop of redeliveries.
  EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
}

TEST_F(PubsubConsumerTest, AMissingSubscriptionEndsTheRun) {
  adapter_.flow.source.config =
      base::json::Parse(R"({"project":"proj","subscription":"none"})").value();
  base::Error err = adapter_.Run(base::Context::Background());
  ASSERT_FALSE(err.ok());
  ASSERT_NE(gcp::AsApiError(err), nullptr) << err.message();
  EXPECT_EQ(gcp::AsApiError(err)->status, 404);

  // Without credentials of its own or a default, it does not start.
  platform_.cloud.gcp_credentials = nullptr;
  EXPECT_EQ(adapter_.Run(base::Context::Background()).message(),
            "GCP 环境凭证不可用");
}

// The diagnostic probe asks whether the subscription exists and pulls
// nothing; the worker's default credentials serve when the flow has none.
TEST_F(PubsubConsumerTest, ProbeChecksTheSubscriptionExists) {
  struct Recorder : kind::Checks {
    void Add(std::string_view name, kind::CheckState state,
             std::string) override {
      seen.push_back(std::string(name) + "/" +
                     std::string(kind::CheckStateName(state)));
    }
    std::vector<std::string> seen;
  };
  auto probe = [](const base::json::Value& config) {
    Recorder checks;
    kinds::GcpPubsubProbe({base::Context(), config, checks});
    return checks.seen;
  };
  const base::json::Value existing =
      base::json::Parse(R"({"project":"proj","subscription":"s"})").value();
  const base::json::Value missing =
      base::json::Parse(R"({"project":"proj","subscription":"none"})").value();
  base::json::Value own = existing;
  own.Set("credentials_json", base::json::Value(google_.CredentialsJSON()));
  const std::vector<std::string> passed = {"protocol/passed",
                                           "resource_permission/unknown"};
  const std::vector<std::string> failed = {"protocol/failed"};

  cloud::SetPlatform(
      {.gcp = [json = google_.CredentialsJSON()]()
           -> base::Result<std::string> { return json; },
       .pubsub_url = google_.url()});
  EXPECT_EQ(probe(existing), passed);
  EXPECT_EQ(probe(missing), failed);
  // Without default credentials only the flow's own serve.
  cloud::SetPlatform({.pubsub_url = google_.url()});
  EXPECT_EQ(probe(existing), failed);
  EXPECT_EQ(probe(own), passed);
  cloud::SetPlatform({});
}

}  // namespace
}  // namespace quorvane::source
