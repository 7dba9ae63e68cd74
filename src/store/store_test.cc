// The commit path: apply order, sticky errors, close, the wake signal and
// the writer-preferring lock.

#include "src/store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "src/base/mutex.h"
#include "src/store/store_test_util.h"
#include "src/testing/fault_env.h"
#include "src/testing/poll.h"

namespace quorvane::store {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kMax = int64_t{1} << 40;

std::unique_ptr<Store> MustOpen(const std::string& dir, Options options = {}) {
  auto s = Store::Open(dir, kMax, options);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

base::Error CommitItem(Store& s, int64_t id, size_t size,
                       std::string flow = "f1") {
  Transaction tx;
  tx.entries.push_back(EmbeddedEntry(id, flow, size));
  return StoreTestPeer::Commit(s, {PayloadFor(id, size)}, std::move(tx));
}

// Applies `txs` to a fresh store, then checks `check` on it and again on the
// store rebuilt from its journal.
template <typename Check>
void CommitAndCheckTwice(std::vector<Transaction> txs, Check check) {
  TempDir tmp;
  {
    auto s = MustOpen(tmp.path());
    for (Transaction& tx : txs) {
      ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, std::move(tx)).ok());
    }
    {
      SCOPED_TRACE("after commit");
      check(*s);
    }
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(tmp.path());
  SCOPED_TRACE("after restart");
  check(*s);
}

TEST(ApplyTest, DeleteAndStoreOfOneDestinationEndsStored) {
  Transaction tx;
  tx.delete_destination = "d1";
  tx.destinations["d1"] = "sealed-1";
  Transaction remove_other;
  remove_other.destinations["d2"] = "sealed-2";
  Transaction remove;
  remove.delete_destination = "d2";
  CommitAndCheckTwice({tx, remove_other, remove}, [](Store& s) {
    const auto& d = StoreTestPeer::Destinations(s);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d.at("d1"), "sealed-1");
  });
}

TEST(ApplyTest, EntriesReplaceAndDeletedThenAddedEndAdded) {
  Transaction add;
  Entry a = EmbeddedEntry(5, "f", 0);
  a.embedded = false;
  a.ref = {1, 24, 0, 28};
  add.entries.push_back(a);
  Transaction both;
  both.remove = {5};
  Entry failed = a;
  failed.item.state = std::string(model::kStateFailed);
  failed.item.attempts = 3;
  both.entries.push_back(failed);
  CommitAndCheckTwice({add, both}, [](Store& s) {
    ASSERT_EQ(StoreTestPeer::ItemCount(s), 1u);
    EXPECT_EQ(StoreTestPeer::Item(s, 5)->item.attempts, 3);
    EXPECT_EQ(StoreTestPeer::FailedCount(s), 1u);
  });
}

TEST(ApplyTest, IdsAreNeverReusedAfterEverythingWasDeleted) {
  TempDir tmp;
  {
    auto s = MustOpen(tmp.path());
    for (int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(CommitItem(*s, id, 8).ok());
    Transaction del;
    del.remove = {1, 2, 3, 99};  // unknown IDs are ignored
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, del).ok());
    Transaction version;
    version.versions.push_back({7, "sealed"});
    ASSERT_TRUE(StoreTestPeer::Commit(*s, {}, version).ok());
    Transaction drop;
    drop.versions.clear();
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(tmp.path());
  EXPECT_EQ(StoreTestPeer::ItemCount(*s), 0u);
  EXPECT_EQ(StoreTestPeer::Bytes(*s), 0);
  EXPECT_EQ(StoreTestPeer::QueueSequence(*s), 3);
  EXPECT_EQ(StoreTestPeer::VersionSequence(*s), 7);
}

TEST(ApplyTest, SequencesOnlyRise) {
  Transaction high;
  high.queue_sequence = 50;
  high.version_sequence = 9;
  Transaction low;
  low.queue_sequence = 10;
  low.version_sequence = 2;
  CommitAndCheckTwice({high, low}, [](Store& s) {
    EXPECT_EQ(StoreTestPeer::QueueSequence(s), 50);
    EXPECT_EQ(StoreTestPeer::VersionSequence(s), 9);
  });
}

TEST(ApplyTest, DeleteFlowKeepsCountersAndSourceCheckpoints) {
  Transaction setup;
  setup.flows.push_back({"f1", "draft", 2, true});
  setup.flows.push_back({"f2", "draft2", 0, false});
  model::Stats stats;
  stats.id = "f1";
  stats.received = 4;
  setup.counters.push_back(stats);
  model::DestinationStats ds;
  ds.destination_id = "d1";
  ds.sent = 10;
  setup.deliveries.push_back({"f1", 2, ds});
  setup.deliveries.push_back({"f2", 1, ds});
  setup.checkpoints.push_back({"f1", "cursor", "old"});
  setup.checkpoints.push_back({"f1", "cursor", "new"});
  Transaction del;
  del.delete_flow = "f1";
  CommitAndCheckTwice({setup, del}, [](Store& s) {
    const auto& flows = StoreTestPeer::Flows(s);
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows.at("f2").draft, "draft2");
    EXPECT_EQ(StoreTestPeer::Counters(s).at("f1").received, 4);
    EXPECT_EQ(StoreTestPeer::DeliveryCount(s), 1u);
    const auto& cp = StoreTestPeer::Checkpoints(s);
    ASSERT_EQ(cp.size(), 1u);
    EXPECT_EQ(cp.at({"f1", "cursor"}), "new");
  });
}

TEST(ApplyTest, SettingsKeepEmptyValuesAndReplace) {
  Transaction a;
  a.settings["x"] = "1";
  a.settings["empty"] = "";
  Transaction b;
  b.settings["x"] = std::string("\0\xff", 2);
  CommitAndCheckTwice({a, b}, [](Store& s) {
    const auto& settings = StoreTestPeer::Settings(s);
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings.at("x"), std::string("\0\xff", 2));
    EXPECT_EQ(settings.at("empty"), "");
  });
}

AuditRecord Audit(uint64_t id, std::string outcome = "unconfirmed") {
  AuditRecord r;
  r.id = id;
  r.action = "save";
  r.outcome = std::move(outcome);
  return r;
}

TEST(ApplyTest, AuditRingAppendsReplacesAndWraps) {
  Transaction fill;
  for (uint64_t id = 1; id <= kAuditCapacity + 1; ++id) {
    fill.audits.push_back(Audit(id));
  }
  Transaction settle;
  settle.audits.push_back(Audit(5000, "success"));
  settle.audits.push_back(Audit(1, "success"));  // left the ring: dropped
  CommitAndCheckTwice({fill, settle}, [](Store& s) {
    std::vector<AuditRecord> ring = StoreTestPeer::Audits(s);
    ASSERT_EQ(ring.size(), kAuditCapacity);
    EXPECT_EQ(ring.front().id, 2u);
    EXPECT_EQ(ring.back().id, kAuditCapacity + 1);
    EXPECT_EQ(ring[5000 - 2].outcome, "success");
    EXPECT_EQ(ring[0].outcome, "unconfirmed");
  });
}

// A failed write, fsync or rotation becomes the sticky error: the failing
// commit and every later one return it, memory keeps the last good state,
// and Close reports it but still releases the directory.
TEST(CommitTest, FailedWriteIsStickyAndChangesNoMemory) {
  struct Case {
    const char* label;
    testing::FaultOp op;
    bool cut_short;
    int skip;
    // Whether a restart finds the failed record: a record whose every byte
    // reached the file but whose fsync failed may well be there.
    bool restart_has_it;
  } cases[] = {
      // A record goes out in one gathering write.
      {"record write fails", testing::FaultOp::kWrite, false, 0, false},
      {"record write cut short", testing::FaultOp::kWrite, true, 0, false},
      {"fsync fails", testing::FaultOp::kSync, false, 0, true},
      {"rotation create fails", testing::FaultOp::kOpen, false, 0, false},
      {"rotation directory sync fails", testing::FaultOp::kSyncDir, false, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    testing::FaultEnv env;
    Options opts;
    opts.env = &env;
    // Room for two records of about 420 bytes: the third needs a new
    // segment only when two came before it.
    opts.segment_bytes = 1000;
    const bool rotating =
        c.op == testing::FaultOp::kOpen || c.op == testing::FaultOp::kSyncDir;
    base::Error first;
    {
      auto s = MustOpen(tmp.path(), opts);
      ASSERT_TRUE(CommitItem(*s, 1, 100).ok());
      if (rotating) {
        ASSERT_TRUE(CommitItem(*s, 2, 100).ok());
      }
      const uint64_t seq = StoreTestPeer::Sequence(*s);
      const int64_t tail = StoreTestPeer::Tail(*s);
      const uint64_t active = StoreTestPeer::Active(*s);
      if (c.cut_short) {
        env.CutNext(c.op, c.skip);
      } else {
        env.FailNext(c.op, c.skip);
      }
      first = CommitItem(*s, 3, 100);
      ASSERT_FALSE(first.ok());
      EXPECT_THAT(first.message(), StartsWith("原生日志写入失败："));
      EXPECT_THAT(first.message(), HasSubstr("injected fault"));
      EXPECT_EQ(env.Fired(), 1);
      EXPECT_EQ(StoreTestPeer::Item(*s, 3), nullptr);
      EXPECT_EQ(StoreTestPeer::Sequence(*s), seq);
      EXPECT_EQ(StoreTestPeer::QueueSequence(*s), rotating ? 2 : 1);
      if (!rotating) {
        EXPECT_EQ(StoreTestPeer::Tail(*s), tail);
        EXPECT_EQ(StoreTestPeer::Active(*s), active);
      }
      // Later operations fail the same way without touching the disk.
      const int writes = env.Calls(testing::FaultOp::kWrite);
      base::Error again = StoreTestPeer::Commit(*s, {}, Transaction{});
      EXPECT_TRUE(again.SameIdentity(first));
      EXPECT_TRUE(StoreTestPeer::Available(*s).SameIdentity(first));
      EXPECT_EQ(env.Calls(testing::FaultOp::kWrite), writes);
      EXPECT_EQ(s->Close().message(), first.message());
      EXPECT_TRUE(s->Close().ok());  // a second Close does nothing
    }
    auto s = MustOpen(tmp.path());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StoreTestPeer::Item(*s, 3) != nullptr, c.restart_has_it);
    EXPECT_EQ(StoreTestPeer::ItemCount(*s),
              (rotating ? 2u : 1u) + (c.restart_has_it ? 1u : 0u));
    // The store goes on from the last good record.
    ASSERT_TRUE(CommitItem(*s, 10, 20).ok());
    ASSERT_TRUE(s->Close().ok());
    auto s2 = MustOpen(tmp.path());
    auto p = StoreTestPeer::ReadPayload(*s2, 10);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(*p, PayloadFor(10, 20));
  }
}

// A write that fails for want of descriptors or space fails its record and
// the next commit tries again; an I/O error still sticks. Whatever part of
// the failed record reached the file is cut away before the next record:
// the retries are smaller than it, so bytes of it left behind them would
// make the restart refuse the journal.
TEST(CommitTest, FailureForWantOfDescriptorsOrSpaceIsRetriedByTheNextCommit) {
  struct Case {
    const char* label;
    testing::FaultOp op;
    bool cut_short;
    int errnum;
    const char* text;
    bool sticky;
  } cases[] = {
      {"segment open: EMFILE", testing::FaultOp::kOpen, false, EMFILE,
       "Too many open files", false},
      {"directory sync of a new segment: ENFILE", testing::FaultOp::kSyncDir,
       false, ENFILE, "Too many open files in system", false},
      {"record write cut short: ENOSPC", testing::FaultOp::kWrite, true, ENOSPC,
       "No space left on device", false},
      {"record write: EDQUOT", testing::FaultOp::kWrite, false, EDQUOT,
       "Disk quota exceeded", false},
      {"fsync: ENOSPC", testing::FaultOp::kSync, false, ENOSPC,
       "No space left on device", false},
      {"fsync: EIO", testing::FaultOp::kSync, false, EIO, "Input/output error",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    testing::FaultEnv env;
    Options opts;
    opts.env = &env;
    // Rotating cases: room for two records of about 420 bytes, so the third
    // needs a new segment. Others: the failed record (about 2300 bytes)
    // and the retries fit the first segment.
    const bool rotating =
        c.op == testing::FaultOp::kOpen || c.op == testing::FaultOp::kSyncDir;
    opts.segment_bytes = rotating ? 1000 : 4096;
    std::string state;
    {
      auto s = MustOpen(tmp.path(), opts);
      ASSERT_TRUE(CommitItem(*s, 1, 100).ok());
      if (rotating) {
        ASSERT_TRUE(CommitItem(*s, 2, 100).ok());
      }
      const uint64_t seq = StoreTestPeer::Sequence(*s);
      testing::Fault fault;
      fault.op = c.op;
      fault.cut_short = c.cut_short;
      fault.errnum = c.errnum;
      if (c.op != testing::FaultOp::kSyncDir) fault.path_contains = ".wal";
      env.Inject(fault);
      base::Error failed = CommitItem(*s, 3, rotating ? 100 : 2000);
      ASSERT_FALSE(failed.ok());
      EXPECT_EQ(env.Fired(), 1);
      EXPECT_THAT(failed.message(), StartsWith("原生日志写入失败："));
      EXPECT_THAT(failed.message(), HasSubstr(c.text));
      EXPECT_EQ(StoreTestPeer::Item(*s, 3), nullptr);
      EXPECT_EQ(StoreTestPeer::Sequence(*s), seq);
      if (c.sticky) {
        EXPECT_TRUE(StoreTestPeer::Available(*s).SameIdentity(failed));
        EXPECT_TRUE(CommitItem(*s, 4, 100).SameIdentity(failed));
        EXPECT_EQ(s->Close().message(), failed.message());
        continue;
      }
      EXPECT_TRUE(base::Is(failed, base::ErrResourceExhausted));
      EXPECT_TRUE(StoreTestPeer::Available(*s).ok());
      // The failed record again where it needs the new segment, small ones
      // where the failed record's bytes were on the file.
      ASSERT_TRUE(CommitItem(*s, rotating ? 3 : 4, 100).ok());
      ASSERT_TRUE(CommitItem(*s, 5, 100).ok());
      if (rotating) {
        EXPECT_EQ(StoreTestPeer::Segments(*s).size(), 2u);
      }
      base::Error healthy = s->Check();
      EXPECT_TRUE(healthy.ok()) << healthy.message();
      state = StoreTestPeer::StateJson(*s);
      ASSERT_TRUE(s->Close().ok());
    }
    auto s = MustOpen(tmp.path());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(StoreTestPeer::StateJson(*s), state);
    const std::vector<int64_t> kept = rotating
                                          ? std::vector<int64_t>{1, 2, 3, 5}
                                          : std::vector<int64_t>{1, 4, 5};
    EXPECT_EQ(StoreTestPeer::ItemCount(*s), kept.size());
    for (int64_t id : kept) {
      auto p = StoreTestPeer::ReadPayload(*s, id);
      ASSERT_TRUE(p.ok()) << id << ": " << p.error().message();
      EXPECT_EQ(*p, PayloadFor(id, 100)) << id;
    }
  }
}

TEST(OpenTest, FailuresDuringOpenReleaseTheLock) {
  struct Case {
    const char* label;
    testing::FaultOp op;
    std::string path;
  } cases[] = {
      {"key read", testing::FaultOp::kReadFile, "master.key"},
      {"native directory", testing::FaultOp::kMkdir, "native"},
      {"listing", testing::FaultOp::kList, "native"},
      {"segment open", testing::FaultOp::kOpen, ".wal"},
      {"segment read", testing::FaultOp::kRead, ".wal"},
      {"truncating a torn tail", testing::FaultOp::kTruncate, ".wal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    {
      auto s = MustOpen(tmp.path());
      ASSERT_TRUE(CommitItem(*s, 1, 10).ok());
      ASSERT_TRUE(s->Close().ok());
    }
    // A torn tail, so that the recovery must truncate.
    const std::string seg = tmp.Join("native/00000000000000000001.wal");
    fs::resize_file(seg, fs::file_size(seg) + 5);
    testing::FaultEnv env;
    env.FailNext(c.op, 0, c.path);
    Options opts;
    opts.env = &env;
    auto s = Store::Open(tmp.path(), kMax, opts);
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), HasSubstr("injected fault"));
    auto again = MustOpen(tmp.path());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(StoreTestPeer::ItemCount(*again), 1u);
  }
}

TEST(CloseTest, ClosedStoreRefusesEverythingButKeepsItsSignal) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  base::WakeSignal* wake = &s->QueueReady();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Close().ok());
  base::Error err = StoreTestPeer::Commit(*s, {}, Transaction{});
  EXPECT_TRUE(base::Is(err, ErrClosed));
  EXPECT_EQ(err.message(), "持久存储已关闭");
  EXPECT_EQ(&s->QueueReady(), wake);
  // The directory is free again.
  auto other = MustOpen(tmp.path());
  EXPECT_NE(other, nullptr);
}

TEST(CloseTest, ConcurrentCloseAndCommitsAreSafe) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  std::atomic<int> ok{0}, closed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Transaction tx;
        tx.settings[std::to_string(t * 100 + i)] = "v";
        base::Error err = StoreTestPeer::Commit(*s, {}, tx);
        if (err.ok()) {
          ++ok;
        } else if (base::Is(err, ErrClosed)) {
          ++closed;
        } else {
          ADD_FAILURE() << err.message();
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(s->Close().ok());
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok + closed, 60);
  auto again = MustOpen(tmp.path());
  EXPECT_EQ(StoreTestPeer::Settings(*again).size(),
            static_cast<size_t>(ok.load()));
}

// A read holds its segment past the store's lock; Close must not close the
// file under it (the last holder does), and every read ends with its payload
// or ErrClosed. Run under ThreadSanitizer (make tsan) this also checks that
// the close is ordered after the reads.
TEST(CloseTest, CloseWhileReadsAreInFlight) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TempDir tmp;
    auto s = MustOpen(tmp.path());
    ASSERT_NE(s, nullptr);
    constexpr int64_t kItems = 8;
    constexpr size_t kSize = 64 << 10;
    for (int64_t id = 1; id <= kItems; ++id) {
      ASSERT_TRUE(CommitItem(*s, id, kSize).ok());
    }
    const Work lane{"f1", ""};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
      readers.emplace_back([&] {
        model::Item item;
        for (;;) {
          base::Error err = s->NextOutput(lane, &item);
          if (base::Is(err, ErrClosed)) return;
          if (!err.ok()) {
            ADD_FAILURE() << err.message();
            return;
          }
          if (item.payload != PayloadFor(item.id, kSize)) {
            ADD_FAILURE() << "payload of " << item.id;
            return;
          }
          ++reads;
        }
      });
    }
    ASSERT_TRUE(
        testing::PollUntil([&] { return reads.load() >= 8 * (round + 1); }));
    EXPECT_TRUE(s->Close().ok());
    for (std::thread& t : readers) t.join();
  }
}

TEST(WakeTest, SignalsCollapseToOne) {
  TempDir tmp;
  auto s = MustOpen(tmp.path());
  base::WakeSignal& wake = s->QueueReady();
  EXPECT_FALSE(wake.TryReceive());
  s->NotifyQueue();
  s->NotifyQueue();
  EXPECT_TRUE(wake.TryReceive());
  EXPECT_FALSE(wake.TryReceive());
  std::thread later([&] { s->NotifyQueue(); });
  EXPECT_TRUE(wake.ReceiveFor(std::chrono::seconds(10)));
  later.join();
  EXPECT_FALSE(wake.ReceiveFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace quorvane::store
