// The queue index: lanes, due times, usage and the reads of the delivery
// engine.

#include "src/store/index.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <set>

#include "src/store/store.h"
#include "src/store/store_test_util.h"
#include "src/testing/fake_clock.h"

namespace quorvane::store {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class IndexTest : public ReopenableStoreTest {
 protected:
  int64_t Now() const {
    return std::chrono::duration_cast<milliseconds>(
               clock_.WallNow().time_since_epoch())
        .count();
  }

  // An entry of `flow` for `destination` ("" is the input lane) that is due
  // at `next_at`, with a payload derived from its ID.
  static Entry Make(int64_t id, std::string flow, std::string destination,
                    int64_t next_at, std::string_view state = "") {
    Entry e = EmbeddedEntry(id, std::move(flow), 16);
    e.item.destination_id = std::move(destination);
    if (!state.empty()) {
      e.item.state = std::string(state);
    } else if (!e.item.destination_id.empty()) {
      e.item.state = std::string(model::kStateReady);
    }
    e.next_at = next_at;
    return e;
  }

  void Put(std::vector<Entry> entries) {
    Transaction tx;
    std::vector<std::string> payloads;
    for (Entry& e : entries) {
      payloads.push_back(PayloadFor(e.item.id, 16));
      tx.entries.push_back(std::move(e));
    }
    ASSERT_TRUE(
        StoreTestPeer::Commit(*store_, std::move(payloads), std::move(tx))
            .ok());
  }

  void Remove(std::vector<int64_t> ids) {
    Transaction tx;
    tx.remove = std::move(ids);
    ASSERT_TRUE(StoreTestPeer::Commit(*store_, {}, std::move(tx)).ok());
  }

  // The ID NextOutput hands out for the lane, or 0 for ErrNotFound.
  int64_t NextId(const Work& work) {
    model::Item item;
    base::Error err = store_->NextOutput(work, &item);
    if (base::Is(err, ErrNotFound)) return 0;
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(item.payload, PayloadFor(item.id, 16));
    return item.id;
  }

  std::vector<Work> Listed() {
    auto work = store_->QueueWork();
    EXPECT_TRUE(work.ok()) << work.error().message();
    return work.ok() ? *work : std::vector<Work>{};
  }
};

// --- The index on its own ---

class QueueIndexTest : public ::testing::Test {
 protected:
  QueueIndexTest() : index_(clock_) {}

  int64_t Now() const {
    return std::chrono::duration_cast<milliseconds>(
               clock_.WallNow().time_since_epoch())
        .count();
  }

  static Entry Make(int64_t id, std::string flow, std::string destination,
                    int64_t size, int64_t next_at = 0,
                    std::string_view state = model::kStateReady) {
    Entry e;
    e.item.id = id;
    e.item.flow_id = std::move(flow);
    e.item.destination_id = std::move(destination);
    e.item.state = std::string(state);
    e.ref = {1, 24, size, size + 28};
    e.next_at = next_at;
    return e;
  }

  void Apply(std::vector<Entry> entries, std::vector<int64_t> remove = {},
             std::string delete_flow = {}) {
    Transaction tx;
    tx.entries = std::move(entries);
    tx.remove = std::move(remove);
    tx.delete_flow = std::move(delete_flow);
    index_.Apply(tx);
  }

  static std::vector<int64_t> Ids(const std::vector<Work>& work,
                                  QueueIndex& index, int64_t now) {
    std::vector<int64_t> out;
    for (const Work& w : work) out.push_back(index.Next(w, now)->item.id);
    return out;
  }

  testing::FakeClock clock_;
  QueueIndex index_;
};

TEST_F(QueueIndexTest, ApplyRemovesThenReplacesAndCountsUsage) {
  Entry carried = Make(1, "f", "d", 10);
  carried.item.payload = "never kept";
  carried.embedded = true;
  Apply({carried, Make(2, "f", "", 20), Make(3, "g", "d", 5),
         Make(4, "f", "d", 7, 0, model::kStateFailed)});
  EXPECT_EQ(index_.Find(1)->item.payload, "");
  EXPECT_FALSE(index_.Find(1)->embedded);
  EXPECT_EQ(index_.bytes(), 42);
  EXPECT_EQ(index_.queue_sequence(), 4);
  EXPECT_EQ(index_.UsageOf("f"), (Usage{37, 2, 1}));
  EXPECT_EQ(index_.lane_count(), 3u);
  EXPECT_EQ(index_.failed_count(), 1u);
  EXPECT_THAT(index_.PendingFlows(), ElementsAre("f", "g"));

  // One transaction both removing and re-adding ID 2 ends with it added,
  // now failed; a removal of an unknown ID is ignored.
  Apply({Make(2, "f", "", 20, 0, model::kStateFailed)}, {2, 99});
  EXPECT_EQ(index_.UsageOf("f"), (Usage{37, 1, 2}));
  EXPECT_THAT(index_.FailedIds(10), ElementsAre(4, 2));
  EXPECT_THAT(index_.FailedIds(1), ElementsAre(4));
  EXPECT_EQ(index_.lane_count(), 2u);

  // A deleted flow loses its usage record with the rest of the
  // transaction applied first.
  Apply({}, {1}, "f");
  EXPECT_EQ(index_.UsageOf("f"), Usage{});
  EXPECT_EQ(index_.Find(1), nullptr);
  // The queue sequence only rises.
  Transaction low;
  low.queue_sequence = 2;
  index_.Apply(low);
  EXPECT_EQ(index_.queue_sequence(), 4);
}

TEST_F(QueueIndexTest, DueWorkAndNextFollowTimeAndIds) {
  const int64_t now = Now();
  Apply({Make(5, "f", "a", 1, now + 100), Make(7, "f", "a", 1),
         Make(6, "f", "b", 1), Make(2, "g", "", 1, now + 50),
         Make(9, "g", "", 1)});
  EXPECT_EQ(Ids(index_.DueWork(now, 10), index_, now),
            (std::vector<int64_t>{6, 7, 9}));
  EXPECT_EQ(index_.DueWork(now, 2).size(), 2u);
  EXPECT_EQ(index_.NextOfFlow("f", now)->item.id, 6);
  EXPECT_EQ(index_.NextOfFlow("h", now), nullptr);
  EXPECT_EQ(index_.Next({"f", "c"}, now), nullptr);
  // Due entries move to the ready heap and come first by ID.
  EXPECT_EQ(Ids(index_.DueWork(now + 100, 10), index_, now + 100),
            (std::vector<int64_t>{2, 5, 6}));
  // An entry added after its due time is ready at once; one added before
  // waits (the index reads its clock when adding).
  clock_.Advance(milliseconds(1000));
  Apply({Make(1, "h", "", 1, now + 500), Make(3, "h", "x", 1, Now() + 1)});
  EXPECT_EQ(index_.Next({"h", ""}, Now())->item.id, 1);
  EXPECT_EQ(index_.Next({"h", "x"}, Now()), nullptr);
  EXPECT_EQ(index_.Next({"h", "x"}, Now() + 1)->item.id, 3);
}

TEST_F(IndexTest,
       BackingOffEntryNeverBlocksNewerReadyOnesAndComesFirstOnceDue) {
  const Work lane{"f", ""};
  Put({Make(5, "f", "", Now() + 1000), Make(9, "f", "", 0)});
  EXPECT_THAT(Listed(), ElementsAre(lane));
  EXPECT_EQ(NextId(lane), 9);
  clock_.Advance(milliseconds(999));
  EXPECT_EQ(NextId(lane), 9);
  clock_.Advance(milliseconds(1));  // exactly due
  EXPECT_EQ(NextId(lane), 5);
  model::Item item;
  ASSERT_TRUE(store_->Next("f", &item).ok());
  EXPECT_EQ(item.id, 5);
}

TEST_F(IndexTest, LaneWithOnlyFutureEntriesIsNotListedUntilDue) {
  const Work lane{"f", "d"};
  Put({Make(1, "f", "d", Now() + 50)});
  EXPECT_THAT(Listed(), ElementsAre());
  EXPECT_EQ(NextId(lane), 0);
  model::Item item;
  EXPECT_TRUE(base::Is(store_->Next("f", &item), ErrNotFound));
  EXPECT_THAT(*store_->QueueFlows(), ElementsAre("f"));  // pending all along
  clock_.Advance(milliseconds(50));
  EXPECT_THAT(Listed(), ElementsAre(lane));
  EXPECT_EQ(NextId(lane), 1);
}

TEST_F(IndexTest, EqualDueTimesBecomeReadyInIdOrder) {
  const Work lane{"f", ""};
  const int64_t at = Now() + 10;
  Put({Make(30, "f", "", at), Make(10, "f", "", at), Make(20, "f", "", at),
       Make(5, "f", "", at + 1)});
  clock_.Advance(milliseconds(10));
  for (int64_t want : {10, 20, 30}) {
    EXPECT_EQ(NextId(lane), want);
    Remove({want});
  }
  EXPECT_EQ(NextId(lane), 0);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(NextId(lane), 5);
}

TEST_F(IndexTest, QueueWorkKeepsThe256LanesWithTheLowestHeads) {
  // 300 lanes; lane k's head ID is a shuffled number, and each lane also
  // holds a higher entry and a lower one that is not yet due.
  std::vector<int64_t> heads(300);
  for (size_t k = 0; k < heads.size(); ++k) {
    heads[k] = 1000 + static_cast<int64_t>(k) * 3;
  }
  std::mt19937 rng(7);
  std::shuffle(heads.begin(), heads.end(), rng);
  std::vector<Entry> entries;
  for (size_t k = 0; k < heads.size(); ++k) {
    const std::string dest = "d" + std::to_string(k);
    entries.push_back(Make(heads[k], "f", dest, 0));
    entries.push_back(Make(heads[k] + 1, "f", dest, 0));
    entries.push_back(Make(static_cast<int64_t>(k) + 1, "f", dest, Now() + 1));
  }
  // Plus a flow whose only entry is failed: never listed.
  entries.push_back(Make(5000, "g", "", 0, model::kStateFailed));
  Put(std::move(entries));

  std::vector<Work> want;
  std::vector<size_t> order(heads.size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return heads[a] < heads[b]; });
  for (size_t i = 0; i < kMaxWork; ++i) {
    want.push_back({"f", "d" + std::to_string(order[i])});
  }
  EXPECT_EQ(Listed(), want);

  Reopen();
  EXPECT_EQ(Listed(), want) << "after restart";
}

TEST_F(IndexTest, UsageAndLanesExistExactlyWhileTheyHoldEntries) {
  Put({Make(1, "f", "", 0), Make(2, "f", "d", Now() + 100),
       Make(3, "f", "", 0, model::kStateFailed), Make(4, "g", "", 0)});
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "f"), (Usage{48, 2, 1}));
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "g"), (Usage{16, 1, 0}));
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 3u);
  EXPECT_EQ(StoreTestPeer::Bytes(*store_), 64);
  EXPECT_THAT(*store_->QueueFlows(), ElementsAre("f", "g"));

  Reopen();
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "f"), (Usage{48, 2, 1}));
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 3u);

  Remove({2});  // the only entry of lane {f, d}, taken from its delayed heap
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 2u);
  Remove({1});
  // Only the failed entry is left: usage remains, the flow is not pending.
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "f"), (Usage{16, 0, 1}));
  EXPECT_THAT(*store_->QueueFlows(), ElementsAre("g"));
  Remove({3, 4});
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "f"), Usage{});
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 0u);
  EXPECT_EQ(StoreTestPeer::Bytes(*store_), 0);
  EXPECT_THAT(*store_->QueueFlows(), ElementsAre());

  Reopen();
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 0u);
  EXPECT_THAT(*store_->QueueFlows(), ElementsAre());
}

TEST_F(IndexTest, ReAddingAnEntryMovesItBetweenHeapsAndStates) {
  const Work lane{"f", ""};
  Put({Make(1, "f", "", 0), Make(2, "f", "", 0)});
  // A retry with a delay: the same ID again with a later due time.
  Put({Make(1, "f", "", Now() + 10)});
  EXPECT_EQ(NextId(lane), 2);
  // Permanently failed: out of every lane, into the failed set.
  Put({Make(2, "f", "", 0, model::kStateFailed)});
  EXPECT_EQ(NextId(lane), 0);
  EXPECT_EQ(StoreTestPeer::UsageOf(*store_, "f"), (Usage{32, 1, 1}));
  EXPECT_EQ(StoreTestPeer::FailedCount(*store_), 1u);
  clock_.Advance(milliseconds(10));
  EXPECT_EQ(NextId(lane), 1);
}

TEST_F(IndexTest, NextTakesTheLowestDueIdOverTheFlowsLanes) {
  Put({Make(7, "f", "", 0), Make(3, "f", "a", Now() + 5), Make(4, "f", "b", 0),
       Make(1, "g", "", 0)});
  model::Item item;
  ASSERT_TRUE(store_->Next("f", &item).ok());
  EXPECT_EQ(item.id, 4);
  EXPECT_EQ(item.destination_id, "b");
  EXPECT_EQ(item.payload, PayloadFor(4, 16));
  clock_.Advance(milliseconds(5));
  ASSERT_TRUE(store_->Next("f", &item).ok());
  EXPECT_EQ(item.id, 3);
  EXPECT_TRUE(base::Is(store_->Next("h", &item), ErrNotFound));
  EXPECT_EQ(item, model::Item{});
}

// Random inserts, removals from the middle of both heaps and moves of time,
// checked against a plain model of the lane.
TEST_F(IndexTest, HeapsMatchAReferenceUnderRandomRemovals) {
  const Work lane{"f", ""};
  std::mt19937 rng(11);
  std::map<int64_t, int64_t> model;  // ID to due time
  int64_t next_id = 1;
  for (int round = 0; round < 30; ++round) {
    std::vector<Entry> add;
    for (int i = 0; i < 8; ++i) {
      const int64_t id = next_id++;
      const int64_t at = Now() + static_cast<int64_t>(rng() % 40) - 10;
      add.push_back(Make(id, "f", "", at));
      model[id] = at;
    }
    Put(std::move(add));
    std::vector<int64_t> drop;
    for (auto& [id, at] : model) {
      if (rng() % 4 == 0) drop.push_back(id);
    }
    for (int64_t id : drop) model.erase(id);
    Remove(drop);
    clock_.Advance(milliseconds(rng() % 7));
    // The lowest due ID of the model is what the lane hands out; take it.
    int64_t want = 0;
    for (auto& [id, at] : model) {
      if (at <= Now()) {
        want = id;
        break;
      }
    }
    ASSERT_EQ(NextId(lane), want) << "round " << round;
    if (want != 0) {
      model.erase(want);
      Remove({want});
    }
  }
  clock_.Advance(milliseconds(100));
  for (auto& [id, at] : model) {
    ASSERT_EQ(NextId(lane), id);
    Remove({id});
  }
  EXPECT_EQ(NextId(lane), 0);
  EXPECT_EQ(StoreTestPeer::LaneCount(*store_), 0u);
}

TEST_F(IndexTest, UnreadablePayloadGivesMetadataAndTheErrorAndStaysQueued) {
  const Work lane{"f", ""};
  Put({Make(1, "f", "", 0)});
  const Entry* e = StoreTestPeer::Item(*store_, 1);
  ASSERT_NE(e, nullptr);
  const PayloadRef ref = e->ref;
  {
    // Flip one byte of the sealed payload in its segment.
    const std::string seg =
        tmp_.Join(fmt::format("native/{:020d}.wal", ref.segment));
    std::fstream f(seg, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f.good());
    f.seekg(ref.offset + 20);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x40);
    f.seekp(ref.offset + 20);
    f.write(&c, 1);
  }
  model::Item item;
  base::Error err = store_->NextOutput(lane, &item);
  EXPECT_THAT(err.message(), StartsWith("队列载荷校验失败："));
  EXPECT_EQ(item.id, 1);
  EXPECT_EQ(item.flow_id, "f");
  EXPECT_EQ(item.payload, "");
  EXPECT_EQ(StoreTestPeer::ItemCount(*store_), 1u);
  EXPECT_THAT(Listed(), ElementsAre(lane));
}

TEST_F(IndexTest, ReadsRefuseAClosedStore) {
  Put({Make(1, "f", "", 0)});
  ASSERT_TRUE(store_->Close().ok());
  model::Item item;
  EXPECT_TRUE(base::Is(store_->QueueWork().error(), ErrClosed));
  EXPECT_TRUE(base::Is(store_->NextOutput({"f", ""}, &item), ErrClosed));
  EXPECT_TRUE(base::Is(store_->Next("f", &item), ErrClosed));
  EXPECT_TRUE(base::Is(store_->QueueFlows().error(), ErrClosed));
  store_.reset();
}

}  // namespace
}  // namespace quorvane::store
