// The audit ring on its own: its bound, settlements, order and pages.

#include "src/store/audit_ring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The ID fixes the other traits, so expected pages can be worked out by hand: ID 6 has time 60, is
// a flow and comes from a worker, while ID 7 is a destination from a user.
AuditRecord Rec(uint64_t id, std::string outcome = "unconfirmed") {
  AuditRecord r;
  r.id = id;
  r.time = static_cast<int64_t>(id) * 10;
  r.action = "update";
  r.resource = id % 2 == 0 ? "flow" : "destination";
  r.object_id = "obj-" + std::to_string(id);
  r.actor_kind = id % 3 == 0 ? "worker" : "user";
  r.outcome = std::move(outcome);
  return r;
}

std::vector<uint64_t> Ids(const std::vector<AuditRecord>& records) {
  std::vector<uint64_t> out;
  for (const AuditRecord& r : records) out.push_back(r.id);
  return out;
}

TEST(AuditRingTest, WrapsAtCapacitySettlesInPlaceAndDropsLateSettlements) {
  AuditRing ring;
  for (uint64_t id = 1; id <= kAuditCapacity + 2; ++id) ring.Apply(Rec(id));
  ASSERT_EQ(ring.size(), kAuditCapacity);
  // Two records beyond capacity push out IDs 1 and 2, leaving 3 to 10002.
  std::vector<AuditRecord> records = ring.Records();
  EXPECT_EQ(records.front().id, 3u);
  EXPECT_EQ(records.back().id, kAuditCapacity + 2);
  EXPECT_EQ(ring.Find(2), nullptr);
  ASSERT_NE(ring.Find(3), nullptr);

  // A settlement replaces its record where it is; one for a record that
  // left the ring, or was never there, changes nothing.
  ring.Apply(Rec(5000, "success"));
  ring.Apply(Rec(1, "success"));
  // After the wrap this record sits in slot 0, while 5000 is still in slot 4999, so settlements
  // are checked on both sides of the wrap.
  ring.Apply(Rec(kAuditCapacity + 1, "failure"));
  EXPECT_EQ(ring.size(), kAuditCapacity);
  EXPECT_EQ(ring.Find(5000)->outcome, "success");
  EXPECT_EQ(ring.Find(kAuditCapacity + 1)->outcome, "failure");
  EXPECT_EQ(ring.Find(1), nullptr);
  records = ring.Records();
  // The oldest ID is 3, so ID 5000 is at index 4997.
  EXPECT_EQ(records[5000 - 3].outcome, "success");
  EXPECT_EQ(Ids(records).front(), 3u);

  // Records come out oldest first; applied again in that order they
  // rebuild the same ring, as a checkpoint does.
  AuditRing copy;
  for (AuditRecord& r : ring.Records()) copy.Apply(std::move(r));
  // The copy never wrapped and starts at slot 0, whereas the original's oldest record is in slot
  // 2. Comparing through `Records` checks the order, not the slots.
  EXPECT_EQ(copy.Records(), ring.Records());
}

TEST(AuditRingTest, PagesFilterAndRunNewestFirst) {
  AuditRing ring;
  for (uint64_t id = 1; id <= 12; ++id) ring.Apply(Rec(id));
  // A settlement adds no record, so `retained` stays 12 below and ID 6 is the one match for
  // "success".
  ring.Apply(Rec(6, "success"));
  // `total` ignores both the limit and `before`: the "before" case returns three records but
  // counts 12. The default query has limit 0, which clamps to 1, so its page ends at "12".
  struct Case {
    const char* label;
    AuditQuery query;
    std::vector<uint64_t> want;
    std::string next_before;
    int64_t total;
  } cases[] = {
      {"default page of one", {}, {12}, "12", 12},
      {"limit clamped to 200",
       {.limit = 1000},
       {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
       "",
       12},
      {"before", {.before = 4, .limit = 10}, {3, 2, 1}, "", 12},
      {"time window", {.from = 30, .to = 50, .limit = 10}, {5, 4, 3}, "", 3},
      {"resource", {.limit = 2, .resource = "flow"}, {12, 10}, "10", 6},
      {"outcome", {.limit = 5, .outcome = "success"}, {6}, "", 1},
      {"actor kind", {.limit = 10, .actor = "worker"}, {12, 9, 6, 3}, "", 4},
      {"free text ignores case and spaces",
       {.limit = 10, .q = "  OBJ-1"},
       {12, 11, 10, 1},
       "",
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AuditPage page = ring.Page(c.query);
    EXPECT_THAT(Ids(page.items), ElementsAreArray(c.want));
    EXPECT_EQ(page.next_before, c.next_before);
    EXPECT_EQ(page.total, c.total);
    EXPECT_EQ(page.retained, 12);
    EXPECT_EQ(page.capacity, static_cast<int64_t>(kAuditCapacity));
  }
  // With no records the scan never starts, so the slot arithmetic never takes a remainder by zero.
  EXPECT_THAT(AuditRing().Page({}).items, ElementsAre());
}

}  // namespace
}  // namespace quorvane::store
