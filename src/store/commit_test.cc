// The commit pipeline: records of concurrent callers written as one group
// with one fsync, each caller answered with its own result once that fsync
// returned; a failed group failing every caller in it; operations that
// prepare while earlier records are still being written.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "src/store/queue_test_util.h"
#include "src/store/store_test_util.h"
#include "src/testing/fault_env.h"
#include "src/testing/gate_env.h"
#include "src/testing/poll.h"

namespace quorvane::store {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kMax = int64_t{1} << 40;

// Waits (without a deadline of its own: the test's timeout is the limit)
// until `n` records are queued, sealed and written. Groups are written
// while an fdatasync runs, so with the fdatasync held they all get there;
// opening the gate earlier would let a late writer's group have an
// fdatasync of its own.
void WaitForWritten(Store& s, size_t n) {
  while (StoreTestPeer::Queued(s) != StoreTestPeer::Queue{n, n, n}) {
    std::this_thread::yield();
  }
}

class GroupCommitTest : public ::testing::Test {
 protected:
  GroupCommitTest() : gate_(&faults_) {
    Options options;
    options.env = &gate_;
    auto opened = Store::Open(tmp_.path(), kMax, options);
    EXPECT_TRUE(opened.ok()) << opened.error().message();
    store_ = std::move(opened).value();
    EXPECT_TRUE(InstallFlow(*store_, "f", 1, kMax).ok());
  }
  ~GroupCommitTest() override {
    gate_.Open();
    if (store_ != nullptr) (void)store_->Close();
  }

  base::Error Enqueue(size_t size, std::string cursor = {}) {
    // The key is taken first: arguments are evaluated in no fixed order.
    std::string key = cursor.empty() ? "" : "k";
    return store_->Enqueue(
        {}, "f", 1, kMax, BatchOfSize(size, std::move(key), std::move(cursor)));
  }

  // Holds the next journal fsync at the gate with one enqueue behind it,
  // then queues `n` more enqueues from their own threads, each reporting
  // its result into `results`.
  void HoldOneThenQueue(size_t n, std::vector<base::Error>* results,
                        std::vector<std::thread>* threads, base::Error* first) {
    gate_.Close(testing::FaultOp::kSync, ".wal");
    threads->emplace_back([this, first] { *first = Enqueue(300); });
    gate_.WaitForArrival();
    results->resize(n);
    for (size_t i = 0; i < n; ++i) {
      threads->emplace_back([this, results, i] {
        (*results)[i] = Enqueue(300 + i, fmt::format("c{}", i));
      });
    }
    WaitForWritten(*store_, n + 1);
  }

  TempDir tmp_;
  testing::FaultEnv faults_;
  testing::GateEnv gate_;
  std::unique_ptr<Store> store_;
};

TEST_F(GroupCommitTest, WaitingCallersShareOneFsyncAndSeeOnlyDurableState) {
  const auto before = StoreTestPeer::GroupsWritten(*store_);
  const int syncs = faults_.Calls(testing::FaultOp::kSync);
  std::vector<base::Error> results;
  std::vector<std::thread> threads;
  base::Error first;
  HoldOneThenQueue(4, &results, &threads, &first);
  // Nothing of a record is visible before its fsync returned.
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 0u);
  EXPECT_EQ(store_->FlowStats("f").value().received, 0);
  EXPECT_TRUE(store_->QueueWork().value().empty());

  gate_.Open();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(first.ok()) << first.message();
  for (const base::Error& err : results) ASSERT_TRUE(err.ok()) << err.message();
  const auto after = StoreTestPeer::GroupsWritten(*store_);
  EXPECT_EQ(after.groups - before.groups, 2u);
  EXPECT_EQ(after.records - before.records, 5u);
  EXPECT_EQ(after.largest, 4u);
  EXPECT_EQ(faults_.Calls(testing::FaultOp::kSync) - syncs, 2);

  // Five distinct items, counted once each, with their pages in ID order.
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 5u);
  EXPECT_EQ(store_->FlowStats("f").value().received, 5);
  auto setting = store_->Setting("cursor-pages:f:k");
  ASSERT_TRUE(setting.ok()) << setting.error().message();
  std::vector<CursorPage> pages = DecodeCursorPages(*setting).value();
  ASSERT_EQ(pages.size(), 4u);
  for (size_t i = 1; i < pages.size(); ++i) {
    EXPECT_LT(pages[i - 1].id, pages[i].id);
  }
  std::multiset<size_t> sizes;
  for (int64_t id = 1; id <= 5; ++id) {
    auto p = StoreTestPeer::ReadPayload(*store_, id);
    ASSERT_TRUE(p.ok()) << id << ": " << p.error().message();
    sizes.insert(p->size());
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{300, 300, 301, 302, 303}));
  const std::string state = StoreTestPeer::StateJson(*store_);
  ASSERT_TRUE(store_->Close().ok());
  auto again = Store::Open(tmp_.path(), kMax);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(StoreTestPeer::StateJson(**again), state);
}

TEST_F(GroupCommitTest, AFailedFsyncFailsTheWholeGroupAndSticks) {
  // The held fsync passes; the next one, the group's, fails.
  faults_.FailNext(testing::FaultOp::kSync, /*skip=*/1, ".wal");
  std::vector<base::Error> results;
  std::vector<std::thread> threads;
  base::Error first;
  HoldOneThenQueue(4, &results, &threads, &first);
  gate_.Open();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(first.ok()) << first.message();
  for (const base::Error& err : results) {
    EXPECT_THAT(err.message(), StartsWith("原生日志写入失败："));
    EXPECT_TRUE(err.SameIdentity(results[0]));
  }
  // Memory holds the last good record; the error sticks.
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 1u);
  EXPECT_EQ(StoreTestPeer::QueueSequence(*store_), 1);
  EXPECT_TRUE(StoreTestPeer::Available(*store_).SameIdentity(results[0]));
  EXPECT_TRUE(Enqueue(300).SameIdentity(results[0]));
  EXPECT_EQ(store_->Close().message(), results[0].message());

  // The acknowledged record is there after a restart; the failed ones may
  // be (their bytes reached the file), and the store goes on after them.
  auto again = Store::Open(tmp_.path(), kMax);
  ASSERT_TRUE(again.ok()) << again.error().message();
  Store& s = **again;
  ASSERT_NE(StoreTestPeer::Item(s, 1), nullptr);
  EXPECT_EQ(StoreTestPeer::ReadPayload(s, 1).value().size(), 300u);
  const size_t found = StoreTestPeer::ItemCount(s);
  EXPECT_TRUE(found == 1 || found == 5) << found;
  ASSERT_TRUE(s.Enqueue({}, "f", 1, kMax, BatchOfSize(300)).ok());
}

// The same failure for want of space: every record queued fails with it,
// the error does not stick, and the next commit succeeds where the failed
// group was.
TEST_F(GroupCommitTest, AnFsyncFailingForWantOfSpaceFailsTheQueueOnly) {
  testing::Fault no_space;
  no_space.op = testing::FaultOp::kSync;
  no_space.skip = 1;  // the held fsync passes; the group's fails
  no_space.errnum = ENOSPC;
  no_space.path_contains = ".wal";
  faults_.Inject(no_space);
  std::vector<base::Error> results;
  std::vector<std::thread> threads;
  base::Error first;
  HoldOneThenQueue(4, &results, &threads, &first);
  gate_.Open();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(first.ok()) << first.message();
  for (const base::Error& err : results) {
    EXPECT_THAT(err.message(), StartsWith("原生日志写入失败："));
    EXPECT_THAT(err.message(), HasSubstr("No space left on device"));
    EXPECT_TRUE(err.SameIdentity(results[0]));
  }
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 1u);
  EXPECT_TRUE(StoreTestPeer::Available(*store_).ok());
  // The failed records' item IDs and cursor pages were never applied.
  ASSERT_TRUE(Enqueue(500, "c9").ok());
  EXPECT_EQ(StoreTestPeer::QueueSequence(*store_), 2);
  EXPECT_EQ(StoreTestPeer::ReadPayload(*store_, 2).value().size(), 500u);
  EXPECT_EQ(DecodeCursorPages(store_->Setting("cursor-pages:f:k").value())
                .value()
                .size(),
            1u);
  const std::string state = StoreTestPeer::StateJson(*store_);
  ASSERT_TRUE(store_->Close().ok());
  auto again = Store::Open(tmp_.path(), kMax);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(StoreTestPeer::StateJson(**again), state);
}

// A group write that fails for want of space while an earlier group's
// fdatasync runs: the earlier group is durable and succeeds, the queue
// behind it fails once the fdatasync is back, and callers that came later
// queue afresh.
TEST_F(GroupCommitTest, AWriteFailingDuringAnFsyncFailsTheQueueAfterIt) {
  gate_.Close(testing::FaultOp::kSync, ".wal");
  base::Error first;
  std::thread writer([&] { first = Enqueue(300); });
  gate_.WaitForArrival();
  testing::Fault no_space;
  no_space.op = testing::FaultOp::kWrite;
  no_space.cut_short = true;
  no_space.errnum = ENOSPC;
  no_space.path_contains = ".wal";
  faults_.Inject(no_space);
  constexpr size_t kLater = 4;
  std::vector<base::Error> results(kLater);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kLater; ++i) {
    threads.emplace_back([this, &results, i] {
      results[i] = Enqueue(2000 + i, fmt::format("c{}", i));
    });
  }
  ASSERT_TRUE(testing::PollUntil([&] { return faults_.Fired() == 1; }));
  gate_.Open();
  writer.join();
  for (std::thread& t : threads) t.join();
  ASSERT_TRUE(first.ok()) << first.message();
  size_t ok = 0;
  for (const base::Error& err : results) {
    if (err.ok()) {
      ++ok;
      continue;
    }
    EXPECT_THAT(err.message(), HasSubstr("No space left on device"));
  }
  EXPECT_LT(ok, kLater);
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 1 + ok);
  ASSERT_TRUE(Enqueue(300).ok());
  const std::string state = StoreTestPeer::StateJson(*store_);
  ASSERT_TRUE(store_->Close().ok());
  auto again = Store::Open(tmp_.path(), kMax);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(StoreTestPeer::StateJson(**again), state);
  EXPECT_EQ(StoreTestPeer::ItemCount(**again), 2 + ok);
}

TEST_F(GroupCommitTest, ARetryOfAnEntryStillBeingWrittenWaitsForItsRecord) {
  gate_.Close(testing::FaultOp::kSync, ".wal");
  base::Error enqueued;
  std::thread writer([&] { enqueued = Enqueue(300); });
  gate_.WaitForArrival();
  // Item 1 is in the record being written: its payload's place is known
  // once that record is.
  model::Item item;
  item.id = 1;
  std::atomic<bool> retried{false};
  base::Error retry;
  std::thread retrier([&] {
    retry = store_->Retry(item, "boom", std::chrono::milliseconds(0), false);
    retried = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(retried);
  gate_.Open();
  writer.join();
  retrier.join();
  ASSERT_TRUE(enqueued.ok());
  ASSERT_TRUE(retry.ok()) << retry.message();
  const Entry* e = StoreTestPeer::Item(*store_, 1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->item.attempts, 1);
  EXPECT_EQ(e->item.error, "boom");
  EXPECT_EQ(StoreTestPeer::ReadPayload(*store_, 1).value().size(), 300u);
}

// Records queued while earlier ones are written count against the limits
// and take the counters and item IDs those leave.
TEST(PendingViewTest, ConcurrentEnqueuesKeepQuotaCountersAndIds) {
  TempDir tmp;
  auto opened = Store::Open(tmp.path(), kMax);
  ASSERT_TRUE(opened.ok());
  Store& s = **opened;
  const size_t size = 400;
  ASSERT_TRUE(InstallFlow(s, "f", 1, 10 * size).ok());
  constexpr int kThreads = 16;
  std::atomic<int> ok{0}, full{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2; ++i) {
        base::Error err =
            s.Enqueue({}, "f", 1, 10 * size,
                      BatchOfSize(size, "k", fmt::format("c{}-{}", t, i)));
        if (err.ok()) {
          ++ok;
        } else if (base::Is(err, ErrQueueFull)) {
          ++full;
        } else {
          ADD_FAILURE() << err.message();
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok, 10);
  EXPECT_EQ(full, 2 * kThreads - 10);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before restart" : "after restart");
    Store& now = pass == 0 ? s : **opened;
    EXPECT_EQ(now.FlowStats("f").value().received, 10);
    EXPECT_EQ(now.FlowStats("f").value().bytes,
              static_cast<int64_t>(10 * size));
    EXPECT_EQ(StoreTestPeer::QueueSequence(now), 10);
    for (int64_t id = 1; id <= 10; ++id) {
      EXPECT_NE(StoreTestPeer::Item(now, id), nullptr) << id;
    }
    EXPECT_EQ(DecodeCursorPages(now.Setting("cursor-pages:f:k").value())
                  .value()
                  .size(),
              10u);
    if (pass == 0) {
      ASSERT_TRUE(s.Close().ok());
      opened = Store::Open(tmp.path(), kMax);
      ASSERT_TRUE(opened.ok());
    }
  }
}

}  // namespace
}  // namespace quorvane::store
