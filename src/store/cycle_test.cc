// A batch's whole road through the store, with restarts in between:
// enqueue, transform into branches for two destinations, acknowledgements,
// retries into the failure list, replay and discard.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "src/store/queue_test_util.h"
#include "src/testing/fake_clock.h"

namespace quorvane::store {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

constexpr int64_t kBig = int64_t{1} << 40;

class CycleTest : public ::testing::Test {
 protected:
  void Open() {
    Options opts;
    opts.clock = &clock_;
    auto s = Store::Open(tmp_.path(), kBig, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    s_ = std::move(s).value();
  }
  void Restart() {
    ASSERT_TRUE(s_->Close().ok());
    s_.reset();
    Open();
  }
  // Every due item of a lane, taken one by one through `each`, which must
  // remove it from the lane.
  template <typename F>
  void Drain(const Work& lane, F each) {
    model::Item item;
    while (s_->NextOutput(lane, &item).ok()) each(item);
  }

  TempDir tmp_;
  testing::FakeClock clock_;
  std::unique_ptr<Store> s_;
};

TEST_F(CycleTest, BatchesTravelFromEnqueueToAcknowledgementAcrossRestarts) {
  Open();
  ASSERT_TRUE(InstallFlow(*s_, "f", 1, kBig).ok());
  std::map<int64_t, int> batch_of;  // input ID -> batch number 1..10
  for (int n = 1; n <= 10; ++n) {
    ASSERT_TRUE(s_->Enqueue({}, "f", 1, kBig,
                            BatchOfSize(300, "k", fmt::format("c{}", n)))
                    .ok());
    batch_of[StoreTestPeer::QueueSequence(*s_)] = n;
  }
  Restart();

  // Transform: two branches per batch, d1 then d2.
  std::map<int, int64_t> d2_of;  // batch number -> its d2 branch
  Drain({"f", ""}, [&](const model::Item& in) {
    EXPECT_EQ(in.state, "received");
    EXPECT_EQ(
        model::UnmarshalJson<model::Batch>(in.payload).value().next_cursor,
        fmt::format("c{}", batch_of.at(in.id)));
    ASSERT_TRUE(
        s_->Transform(in, {Output("d1", 40), Output("d2", 50)}, 1).ok());
    d2_of[batch_of.at(in.id)] = StoreTestPeer::QueueSequence(*s_);
  });
  ASSERT_EQ(d2_of.size(), 10u);
  Restart();

  // Every d1 branch is delivered.
  Drain({"f", "d1"},
        [&](const model::Item& b) { ASSERT_TRUE(s_->Sent(b, 2, "d1").ok()); });
  // d2: batches 1-5 delivered, 6-8 fail for good, 9-10 fail once and are
  // delivered after their delay.
  std::map<int64_t, int> batch_of_d2;
  for (const auto& [n, id] : d2_of) batch_of_d2[id] = n;
  Drain({"f", "d2"}, [&](const model::Item& b) {
    const int n = batch_of_d2.at(b.id);
    if (n <= 5) {
      ASSERT_TRUE(s_->Sent(b, 2, "d2").ok());
    } else if (n <= 8) {
      ASSERT_TRUE(
          s_->Retry(b, fmt::format("down {}", n), milliseconds(0), true).ok());
    } else {
      ASSERT_TRUE(s_->Retry(b, "busy", milliseconds(10000), false).ok());
    }
  });
  EXPECT_EQ(s_->FlowStats("f").value().last_error, "busy");
  Restart();
  clock_.Advance(std::chrono::seconds(10));
  Drain({"f", "d2"}, [&](const model::Item& b) {
    EXPECT_EQ(b.attempts, 1);
    ASSERT_TRUE(s_->Sent(b, 2, "d2").ok());
  });

  // Only batches 1-5 are settled in order; 6 holds the takeover cursor.
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "c5");
  std::vector<int64_t> failed;
  const std::vector<model::Item> listed = s_->FailureMetadata().value();
  for (const model::Item& i : listed) {
    failed.push_back(i.id);
  }
  EXPECT_THAT(failed, ElementsAre(d2_of[8], d2_of[7], d2_of[6]));
  Restart();

  // Replay 6 (the branch goes back to the input lane, to be routed again),
  // discard 7 and 8.
  ASSERT_TRUE(InstallFlow(*s_, "f", 2, kBig).ok());
  ASSERT_TRUE(s_->Replay(d2_of[6]).ok());
  ASSERT_TRUE(s_->DeleteFailure(d2_of[7]).ok());
  ASSERT_TRUE(s_->DeleteFailureCommand(d2_of[8], "worker-command:x").ok());
  Restart();
  int replayed = 0;
  Drain({"f", ""}, [&](const model::Item& b) {
    EXPECT_EQ(b.id, d2_of[6]);
    EXPECT_EQ(b.state, "ready");
    EXPECT_EQ(b.version_id, 2);
    ++replayed;
    ASSERT_TRUE(s_->Sent(b, 2, "d2").ok());
  });
  EXPECT_EQ(replayed, 1);
  Restart();

  // Everything settled: counters, cursors and the failure list agree.
  model::Stats st = s_->FlowStats("f").value();
  EXPECT_EQ(st.received, 10);
  EXPECT_EQ(st.dropped, 10);
  EXPECT_EQ(st.sent, 2 * (10 + 5 + 2 + 1));
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.failed, 0);
  EXPECT_EQ(st.bytes, 0);
  EXPECT_EQ(st.last_error, "");
  auto v1 = s_->DestinationStats("f", 1).value();
  ASSERT_EQ(v1.size(), 2u);
  EXPECT_EQ(v1[0].sent, 20);  // d1
  EXPECT_EQ(v1[1].sent, 14);  // d2: 5 + 2 under version 1
  auto v2 = s_->DestinationStats("f", 2).value();
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0].sent, 2);  // the replayed branch, under version 2
  EXPECT_EQ(s_->Checkpoint("f", "transfer:k").value(), "c10");
  EXPECT_EQ(s_->Checkpoint("f", "k").value(), "c10");
  EXPECT_EQ(StoreTestPeer::Settings(*s_).at("cursor-pages:f:k"), "[]");
  EXPECT_TRUE(s_->FailureMetadata().value().empty());
  EXPECT_EQ(StoreTestPeer::ItemCount(*s_), 0u);
  EXPECT_TRUE(s_->QueueFlows().value().empty());
  EXPECT_TRUE(s_->Check().ok());
}

}  // namespace
}  // namespace quorvane::store
