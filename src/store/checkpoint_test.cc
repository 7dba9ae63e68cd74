// Checkpoints, compaction and the health check.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "src/store/queue_test_util.h"
#include "src/testing/fake_clock.h"
#include "src/testing/fault_env.h"
#include "src/testing/gate_env.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives a real store in a temporary directory through its public calls and StoreTestPeer, then
// checks segment numbers, sequence numbers and files on disk. Tests of compaction put live and
// dead payloads in one segment, rotate so that it is no longer the active one, and only then
// delete and maintain. Others let enough commits wake the maintenance thread, with a fault or a
// gate on the checkpoint write. Several reopen the directory to show that what was acknowledged
// survives.
constexpr int64_t kBig = int64_t{1} << 40;

// A failed open is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value, and yields null.
std::unique_ptr<Store> MustOpen(const std::string& dir, Options opts = {}) {
  auto s = Store::Open(dir, kBig, opts);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

base::Error CommitItem(Store& s, int64_t id, size_t size) {
  Transaction tx;
  tx.entries.push_back(EmbeddedEntry(id, "f", size));
  return StoreTestPeer::Commit(s, {PayloadFor(id, size)}, std::move(tx));
}

// Only the entry goes; its payload bytes stay in their segment as dead weight, which is what gives
// compaction something to reclaim.
base::Error Remove(Store& s, int64_t id) {
  Transaction tx;
  tx.remove.push_back(id);
  return StoreTestPeer::Commit(s, {}, std::move(tx));
}

// The number is padded to 20 digits, enough for the largest uint64_t: segment 1 is
// 00000000000000000001.wal.
std::string SegmentPath(const TempDir& dir, uint64_t n) {
  return dir.Join(fmt::format("native/{:020d}.wal", n));
}

TEST(CheckpointTest, HalfLiveSegmentsAreCompactedOneByteMoreAreNot) {
  // Segment 1 holds item 1 (live) and item 2 (deleted later); item 2's size
  // is chosen so that the segment is exactly twice the live sealed bytes of
  // a 1000-byte item 1.
  const int64_t live_half = 1000 + 28;
  // The segment is 2056 bytes in both cases and maintenance skips it when live bytes exceed 2056 /
  // 2 = 1028. A 1000-byte item seals to 1028 and is moved; a 1001-byte item seals to 1029 and
  // stays.
  struct Case {
    const char* label;
    size_t live_size;
    bool compacted;
  } cases[] = {{"live bytes exactly half", 1000, true},
               {"one byte more", 1001, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(CommitItem(*s, 1, c.live_size).ok());
    const int64_t t1 = StoreTestPeer::Tail(*s);
    // The record of a 500-byte filler tells its overhead; the real filler
    // has the same digit counts.
    TempDir probe_dir;
    int64_t overhead = 0;
    {
      auto probe = MustOpen(probe_dir.path());
      ASSERT_TRUE(CommitItem(*probe, 2, 500).ok());
      overhead = StoreTestPeer::Tail(*probe) - 500;
    }
    // Whatever item 1's record took (t1) and the filler's own overhead are subtracted from 2056,
    // so the one-byte-larger item gets a filler one byte smaller and the total stays put.
    const int64_t filler = 2 * live_half - t1 - overhead;
    ASSERT_GE(filler, 100);
    ASSERT_LT(filler, 1000);
    ASSERT_TRUE(CommitItem(*s, 2, static_cast<size_t>(filler)).ok());
    ASSERT_EQ(StoreTestPeer::Tail(*s), 2 * live_half);
    // Maintenance never compacts the active segment, so segment 1 must be sealed first. Rotating
    // before the removal also puts the removal record in the next segment, leaving the measured
    // size unchanged.
    ASSERT_TRUE(StoreTestPeer::Rotate(*s).ok());
    ASSERT_TRUE(Remove(*s, 2).ok());

    ASSERT_TRUE(StoreTestPeer::Maintain(*s).ok());
    const Entry* e = StoreTestPeer::Item(*s, 1);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->ref.segment == 1, !c.compacted);
    // A compacted segment is left to the checkpoint, which deletes it.
    EXPECT_EQ(fs::exists(SegmentPath(tmp, 1)), !c.compacted);
    EXPECT_EQ(StoreTestPeer::ReadPayload(*s, 1).value(),
              PayloadFor(1, c.live_size));
    // Reopening proves that the payload's place, moved or not, was saved durably and not just
    // updated in memory.
    ASSERT_TRUE(s->Close().ok());
    auto again = MustOpen(tmp.path());
    EXPECT_EQ(StoreTestPeer::ReadPayload(*again, 1).value(),
              PayloadFor(1, c.live_size));
  }
}

TEST(CheckpointTest, StepsAreBoundedAndEntriesKeepTheirState) {
  testing::FakeClock clock;
  TempDir tmp;
  Options opts;
  opts.clock = &clock;
  // The budget is the smaller of half a segment and 1 MiB, here 32768 bytes, which the 40000-byte
  // payload exceeds by itself.
  opts.segment_bytes = 64 << 10;  // step budget 32 KiB
  auto s = MustOpen(tmp.path(), opts);
  // 200 small live entries, one failed and one backing off, one payload
  // above the budget, and a large dead filler in the same segment.
  Transaction tx;
  std::vector<std::string> payloads;
  for (int64_t id = 1; id <= 203; ++id) {
    const size_t size = id == 203 ? 40000 : 20;
    Entry e = EmbeddedEntry(id, "f", size);
    if (id == 201) e.item.state = "failed";
    if (id == 202) e.next_at = 1704164645000 + 60000;
    tx.entries.push_back(e);
    payloads.push_back(PayloadFor(id, size));
  }
  tx.entries.push_back(EmbeddedEntry(300, "f", 300000));
  payloads.push_back(PayloadFor(300, 300000));
  // One commit is one record, and records are never split, so all the payloads share segment 1.
  ASSERT_TRUE(StoreTestPeer::Commit(*s, payloads, tx).ok());
  ASSERT_TRUE(StoreTestPeer::Rotate(*s).ok());
  ASSERT_TRUE(Remove(*s, 300).ok());

  // The steps take ids 1-64, 65-128, 129-192, 193-202 and 203. The fourth stops early because 200
  // gathered bytes plus 40000 pass the budget; the fifth takes 203 because a step's first entry is
  // accepted at any size.
  const uint64_t before = StoreTestPeer::Sequence(*s);
  ASSERT_TRUE(StoreTestPeer::Maintain(*s).ok());
  // 203 positions, 64 at most a step, the large one alone: five steps.
  EXPECT_EQ(StoreTestPeer::Sequence(*s) - before, 5u);
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*s), before + 5);
  EXPECT_EQ(StoreTestPeer::Item(*s, 201)->item.state, "failed");
  EXPECT_EQ(StoreTestPeer::Item(*s, 202)->next_at, 1704164645000 + 60000);
  // Compaction clears the heap fields in the copy it commits, so this holds only if applying the
  // record puts the entry back in the heap.
  EXPECT_TRUE(StoreTestPeer::Item(*s, 202)->in_delayed_heap);
  EXPECT_EQ(StoreTestPeer::FailedCount(*s), 1u);
  // These ids come from the first, fourth and fifth steps.
  for (int64_t id : {1, 200, 203}) {
    EXPECT_NE(StoreTestPeer::Item(*s, id)->ref.segment, 1u);
  }
  EXPECT_FALSE(fs::exists(SegmentPath(tmp, 1)));
  EXPECT_EQ(StoreTestPeer::ReadPayload(*s, 203).value(),
            PayloadFor(203, 40000));
}

TEST(CheckpointTest, CleanCloseReplaysNothingAndKeepsTheState) {
  TempDir tmp;
  std::string state;
  {
    auto s = MustOpen(tmp.path());
    ASSERT_TRUE(InstallFlow(*s, "f", 1, kBig).ok());
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(
          s->Enqueue({}, "f", 1, kBig, BatchOfSize(200, "k", "c")).ok());
    }
    ASSERT_TRUE(s->Retry(StoreTestPeer::Item(*s, 2)->item, "x",
                         std::chrono::milliseconds(0), true)
                    .ok());
    ASSERT_TRUE(s->RecordDropped("f", 3, "m").ok());
    // Taken before Close, so the reopened store is compared with the state that was live in
    // memory.
    state = StoreTestPeer::StateJson(*s);
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(tmp.path());
  // Everything came from the checkpoint: no record lies beyond it.
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*s), StoreTestPeer::Sequence(*s));
  EXPECT_EQ(StoreTestPeer::StateJson(*s), state);
  EXPECT_EQ(s->FailureMetadata().value().size(), 1u);
}

TEST(CheckpointTest, TheThousandTwentyFourthRecordStartsMaintenance) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  Transaction tx;
  tx.settings["k"] = "v";
  // Stops one record short: 1023 records since checkpoint 0 are below the threshold, and the next
  // commit reaches it.
  for (uint64_t i = 1; i < kMaintenanceInterval; ++i) {
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, tx).ok());
  }
  StoreTestPeer::WaitForMaintenance(*s);
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*s), 0u);
  EXPECT_FALSE(fs::exists(tmp.Join("native/checkpoint")));
  ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, tx).ok());
  // The commit only starts it; it runs on the store's own thread.
  StoreTestPeer::WaitForMaintenance(*s);
  // No entries exist, so compaction commits no records of its own and the checkpoint lands exactly
  // on the interval.
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*s), kMaintenanceInterval);
  EXPECT_TRUE(fs::exists(tmp.Join("native/checkpoint")));
}

TEST(CheckpointTest, AFailedCheckpointIsStickyAndRestartRecovers) {
  TempDir tmp;
  testing::FaultEnv env;
  Options opts;
  opts.env = &env;
  {
    auto s = MustOpen(tmp.path(), opts);
    ASSERT_TRUE(CommitItem(*s, 1, 10).ok());
    env.FailNext(testing::FaultOp::kWrite, 0, "checkpoint.tmp");
    // Maintenance as the committing call starts it.
    Transaction tx;
    tx.settings["k"] = "v";
    for (uint64_t i = StoreTestPeer::Sequence(*s); i < kMaintenanceInterval;
         ++i) {
      // Even the last commit, which wakes maintenance, must succeed: its record is already durable
      // when the checkpoint fails.
      ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, tx).ok()) << i;
    }
    StoreTestPeer::WaitForMaintenance(*s);
    EXPECT_EQ(env.Fired(), 1);
    base::Error later = CommitItem(*s, 2, 10);
    EXPECT_THAT(later.message(), HasSubstr("原生日志维护失败："));
    EXPECT_EQ(s->Check().message(), later.message());
    EXPECT_EQ(s->Close().message(), later.message());
  }
  auto s = MustOpen(tmp.path());
  // The failed checkpoint deleted no segment, and the refused commit of item 2 used no sequence
  // number.
  EXPECT_EQ(StoreTestPeer::Sequence(*s), kMaintenanceInterval);
  EXPECT_EQ(StoreTestPeer::ReadPayload(*s, 1).value(), PayloadFor(1, 10));
  EXPECT_TRUE(s->Check().ok());
}

// The commit that crosses the interval only wakes the store's maintenance
// thread: commits go on while it runs, and Close waits for it.
TEST(CheckpointTest, MaintenanceRunsBesideCommitsAndCloseWaitsForIt) {
  TempDir tmp;
  testing::GateEnv gate;
  Options opts;
  opts.env = &gate;
  opts.maintenance_records = 4;
  auto s = MustOpen(tmp.path(), opts);
  gate.Close(testing::FaultOp::kWrite, "checkpoint.tmp");
  for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(CommitItem(*s, id, 10).ok());
  gate.WaitForArrival();  // maintenance is writing its checkpoint
  // These commits get through because the checkpoint is written with the store's lock released;
  // its snapshot stays at sequence 4.
  for (int64_t id = 5; id <= 7; ++id) ASSERT_TRUE(CommitItem(*s, id, 10).ok());
  EXPECT_EQ(StoreTestPeer::Sequence(*s), 7u);
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*s), 0u);

  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(s->Close().ok());
    closed = true;
  });
  // The pause gives a Close that does not wait time to return. With the gate still shut, a slow
  // machine cannot make the check below fail wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(closed);
  gate.Open();
  closer.join();
  auto again = MustOpen(tmp.path());
  // The held checkpoint covered only 4, so 7 shows that a later one took in the commits made
  // beside it.
  EXPECT_EQ(StoreTestPeer::CheckpointSequence(*again), 7u);
  for (int64_t id = 1; id <= 7; ++id) {
    EXPECT_EQ(StoreTestPeer::ReadPayload(*again, id).value(),
              PayloadFor(id, 10));
  }
}

TEST(CheckpointTest, CheckSeesTheActiveSegmentsBoundary) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  ASSERT_TRUE(CommitItem(*s, 1, 10).ok());
  EXPECT_TRUE(s->Check().ok());
  const auto size = fs::file_size(SegmentPath(tmp, 1));
  for (auto changed : {size - 1, size + 5}) {
    fs::resize_file(SegmentPath(tmp, 1), changed);
    EXPECT_EQ(s->Check().message(), "活动日志边界异常");
  }
  // The cut byte comes back as zero, yet the check passes: it compares the file's length with the
  // journal's, not the contents, and its earlier errors did not stick.
  fs::resize_file(SegmentPath(tmp, 1), size);
  EXPECT_TRUE(s->Check().ok());
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(base::Is(s->Check(), ErrClosed));
}

}  // namespace
}  // namespace quorvane::store
