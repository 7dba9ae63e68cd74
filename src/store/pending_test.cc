// The pending view on its own: what queued records say until each is
// applied, over the applied state beneath.

#include "src/store/pending.h"

#include <gtest/gtest.h>

#include "src/testing/fake_clock.h"

namespace quorvane::store {
namespace {

Entry Make(int64_t id, std::string flow, int64_t size, bool embedded) {
  Entry e;
  e.item.id = id;
  e.item.flow_id = std::move(flow);
  e.item.state = std::string(model::kStateReady);
  e.ref = {embedded ? 0u : 1u, embedded ? 0 : 24, size, size + 28};
  e.embedded = embedded;
  return e;
}

TEST(PendingStateTest, QueuedRecordsShowUntilEachIsApplied) {
  testing::FakeClock clock;
  QueueIndex index(clock);
  Transaction applied;
  applied.entries.push_back(Make(1, "f", 100, false));
  index.Apply(applied);

  PendingState pending;
  // 2: a new entry of 300 bytes with counters and a setting.
  Transaction enqueue;
  enqueue.entries.push_back(Make(2, "f", 300, true));
  model::Stats stats;
  stats.id = "f";
  stats.received = 1;
  enqueue.counters.push_back(stats);
  enqueue.settings["pages"] = "one";
  pending.Add(2, enqueue, index);
  // 3: a retry of entry 1 (same size), and the setting again.
  Transaction retry;
  Entry again = Make(1, "f", 100, false);
  again.item.attempts = 1;
  retry.entries.push_back(again);
  retry.settings["pages"] = "two";
  pending.Add(3, retry, index);
  // 4: entry 2 dropped, and an entry of another flow.
  Transaction drop;
  drop.remove.push_back(2);
  drop.entries.push_back(Make(7, "g", 50, true));
  model::DestinationStats sent;
  sent.destination_id = "d";
  sent.sent = 3;
  drop.deliveries.push_back({"f", 1, sent});
  pending.Add(4, drop, index);

  struct Step {
    const char* label;
    uint64_t applied;  // 0: none yet
    int64_t bytes, f_bytes, g_bytes, queue_sequence;
    bool has_2, has_counter;
    const char* pages;  // nullptr: not queued
  } steps[] = {
      {"all queued", 0, 50, 0, 50, 7, false, true, "two"},
      {"2 applied", 2, -250, -300, 50, 7, false, false, "two"},
      {"3 applied", 3, -250, -300, 50, 7, false, false, nullptr},
      {"4 applied", 4, 0, 0, 0, 0, false, false, nullptr},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.label);
    if (s.applied != 0) pending.Applied(s.applied);
    EXPECT_EQ(pending.bytes(), s.bytes);
    EXPECT_EQ(pending.FlowBytes("f"), s.f_bytes);
    EXPECT_EQ(pending.FlowBytes("g"), s.g_bytes);
    EXPECT_EQ(pending.queue_sequence(), s.queue_sequence);
    EXPECT_EQ(pending.Counter("f") != nullptr, s.has_counter);
    const std::string* pages = pending.Setting("pages");
    EXPECT_EQ(pages == nullptr ? "" : *pages,
              s.pages == nullptr ? "" : s.pages);
    // Entry 2 shows as removed until the drop is applied.
    const PendingState::Item* two = pending.FindItem(2);
    EXPECT_EQ(two != nullptr && !two->entry, s.applied != 4);
  }
  EXPECT_TRUE(pending.empty());
}

TEST(PendingStateTest, EntriesOfQueuedRecordsAreUnplacedAndClearForgetsAll) {
  testing::FakeClock clock;
  QueueIndex index(clock);
  PendingState pending;
  Transaction tx;
  tx.entries.push_back(Make(5, "f", 10, true));
  tx.entries.push_back(Make(6, "f", 10, false));
  pending.Add(1, tx, index);
  ASSERT_NE(pending.FindItem(5), nullptr);
  EXPECT_TRUE(pending.FindItem(5)->unplaced);
  EXPECT_FALSE(pending.FindItem(6)->unplaced);
  EXPECT_EQ(pending.FindItem(5)->entry->item.id, 5);
  EXPECT_EQ(pending.FindItem(8), nullptr);
  pending.Clear();
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.FindItem(5), nullptr);
  EXPECT_EQ(pending.bytes(), 0);
}

}  // namespace
}  // namespace quorvane::store
