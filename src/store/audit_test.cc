// The audit ring: numbering, settling, the ring's bound and paging.

#include "src/store/audit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/store/store.h"
#include "src/store/store_test_util.h"

namespace quorvane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class AuditTest : public ReopenableStoreTest {
 protected:
  // Puts records straight into the ring through one transaction.
  void Put(std::vector<AuditRecord> records) {
    // IDs are used as given, unlike in `StartAudit`. They must rise above the newest one held, or
    // the ring takes the record for a settlement.
    Transaction tx;
    tx.audits = std::move(records);
    ASSERT_TRUE(StoreTestPeer::Commit(*store_, {}, std::move(tx)).ok());
  }

  AuditPage Page(AuditQuery q) {
    AuditPage page;
    base::Error err = store_->AuditRecords(q, &page);
    // A fatal gtest assertion cannot be used here because the function returns a value.
    EXPECT_TRUE(err.ok()) << err.message();
    return page;
  }

  static std::vector<uint64_t> Ids(const AuditPage& page) {
    std::vector<uint64_t> out;
    for (const AuditRecord& r : page.items) out.push_back(r.id);
    return out;
  }
};

// Records begin unconfirmed so that a test can settle them, and the object ID follows the record
// ID, as in "f4" for 4.
AuditRecord Rec(uint64_t id, int64_t time = 1000) {
  AuditRecord r;
  r.id = id;
  r.time = time;
  r.action = "update";
  r.resource = "flow";
  r.object_id = "f" + std::to_string(id);
  r.actor_kind = "user";
  r.outcome = "unconfirmed";
  return r;
}

TEST_F(AuditTest, StartNumbersByJournalRecordAndFinishSettlesOnce) {
  AuditRecord in = Rec(0);
  in.outcome = "success";  // the store decides these two
  in.status = 200;
  in.worker_id = "w1";
  auto a = store_->StartAudit(in);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->id, StoreTestPeer::Sequence(*store_));
  EXPECT_EQ(a->outcome, "unconfirmed");
  EXPECT_EQ(a->status, 0);
  EXPECT_EQ(a->worker_id, "w1");
  // Reopening between the two starts shows that numbering continues from the journal and not from
  // a counter that restarts with the process.
  Reopen();
  auto b = store_->StartAudit(Rec(0));
  ASSERT_TRUE(b.ok());
  EXPECT_GT(b->id, a->id);

  AuditRecord settled = *a;
  settled.outcome = "failure";
  settled.status = 409;
  settled.duration_ms = 12;
  // The cases share one store and run in order: the refused ones must leave the record unconfirmed
  // for the first settlement, and that one must succeed for the second to conflict.
  struct Case {
    const char* label;
    uint64_t id;
    const char* outcome;
    const char* want;
  } cases[] = {
      {"ID 0", 0, "success", "操作记录结果无效"},
      {"still unconfirmed", a->id, "unconfirmed", "操作记录结果无效"},
      {"outcome by another case", a->id, "Success", "操作记录结果无效"},
      {"unknown ID", 999, "success", "记录不存在"},
      {"first settlement", a->id, "failure", ""},
      {"second settlement", a->id, "success",
       "配置已被其他请求修改，请重新加载"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AuditRecord r = settled;
    r.id = c.id;
    r.outcome = c.outcome;
    EXPECT_EQ(store_->FinishAudit(r).message(), c.want);
  }
  Reopen();
  // The settled record keeps its place below the newer one after replay. Its status 409 and
  // duration 12 come from the first settlement; the refused attempts changed nothing.
  EXPECT_THAT(Page({.limit = 10}).items, ElementsAre(*b, settled));
}

TEST_F(AuditTest, RingKeepsTheNewest10000InPlace) {
  std::vector<AuditRecord> first;
  for (uint64_t id = 1; id <= 10000; ++id) first.push_back(Rec(id));
  Put(std::move(first));
  // 10003 records have now gone in, so IDs 1 to 3 are out and 4 is the oldest.
  Put({Rec(10001), Rec(10002), Rec(10003)});
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "before restart" : "after restart");
    AuditPage page = Page({.limit = 3});
    EXPECT_THAT(Ids(page), ElementsAre(10003, 10002, 10001));
    EXPECT_EQ(page.retained, 10000);
    EXPECT_EQ(page.total, 10000);
    EXPECT_EQ(page.capacity, 10000);
    // Only ID 4 lies below 5, although the limit would allow 200, which shows that 1 to 3 are
    // gone. The second pass checks the same after a replay.
    EXPECT_THAT(Ids(Page({.before = 5, .limit = 200})), ElementsAre(4));
    if (pass == 0) Reopen();
  }
  // ID 3 was pushed out, so its settlement finds no record.
  AuditRecord gone = Rec(3);
  gone.outcome = "success";
  EXPECT_TRUE(base::Is(store_->FinishAudit(gone), ErrNotFound));
  AuditRecord oldest = Rec(4);
  oldest.outcome = "success";
  // Settling the oldest record is the boundary case. It must stay the oldest and not move to the
  // front, so the query below 5 still has to find it after reopening.
  ASSERT_TRUE(store_->FinishAudit(oldest).ok());
  Reopen();
  EXPECT_THAT(Page({.before = 5, .limit = 1}).items, ElementsAre(oldest));
  // Limits clamp to 1..200.
  EXPECT_EQ(Page({.limit = 0}).items.size(), 1u);
  EXPECT_EQ(Page({.limit = -5}).items.size(), 1u);
  EXPECT_EQ(Page({.limit = 500}).items.size(), 200u);
}

TEST_F(AuditTest, PagesWalkBackwardsWithATotalOfAllMatches) {
  // Seven records, five of them flows; newest last.
  std::vector<AuditRecord> records;
  // The IDs are 10 to 70 in tens. Since 20 and 50 are destinations, the flows are 70, 60, 40, 30
  // and 10.
  for (uint64_t id = 1; id <= 7; ++id) {
    AuditRecord r = Rec(id * 10);
    if (id == 2 || id == 5) r.resource = "destination";
    records.push_back(r);
  }
  Put(records);
  AuditQuery q{.limit = 2, .resource = "flow"};
  AuditPage p1 = Page(q);
  EXPECT_THAT(Ids(p1), ElementsAre(70, 60));
  EXPECT_EQ(p1.next_before, "60");
  // The previous page's `next_before` becomes `before`. The bound is exclusive, so 60 is not
  // returned twice.
  q.before = 60;
  AuditPage p2 = Page(q);
  EXPECT_THAT(Ids(p2), ElementsAre(40, 30));
  EXPECT_EQ(p2.next_before, "30");
  q.before = 30;
  AuditPage p3 = Page(q);
  EXPECT_THAT(Ids(p3), ElementsAre(10));
  EXPECT_EQ(p3.next_before, "");
  // The total counts all five flows on each page, however far back `before` has moved, and
  // `retained` counts the destinations too.
  for (const AuditPage* p : {&p1, &p2, &p3}) {
    EXPECT_EQ(p->total, 5);
    EXPECT_EQ(p->retained, 7);
  }
  // Exactly `limit` matches left: no next page.
  q.before = 40;
  // Flows 30 and 10 fill the page of two and no third match follows, so no cursor is set.
  EXPECT_EQ(Page(q).next_before, "");
}

TEST_F(AuditTest, FiltersAreExactExceptTheCaseFreeText) {
  std::vector<AuditRecord> records;
  auto add = [&](uint64_t id, int64_t time, auto edit) {
    AuditRecord r = Rec(id, time);
    // Clearing the default object ID keeps "f1", "f2" and so on out of the search text. Apart from
    // the shared action "update", a record can be found only by what its edit sets.
    r.object_id.clear();
    edit(r);
    records.push_back(r);
  };
  add(1, 100, [](AuditRecord& r) { r.object_name = "Main Gateway"; });
  add(2, 200, [](AuditRecord& r) { r.actor_name = "ÉLODIE"; });
  add(3, 300, [](AuditRecord& r) { r.ip = "10.0.0.1"; });
  add(4, 400, [](AuditRecord& r) {
    r.operation_id = "op-7";
    r.actor_kind = "api_key";
    r.outcome = "failure";
  });
  add(5, 500, [](AuditRecord& r) {
    r.resource = "secretword";  // not searched
    r.worker_id = "Ｗｏｒｋｅｒ";
  });
  // Object ID and object name are neighbours in the search text, which here begins with "a b".
  add(6, 600, [](AuditRecord& r) {
    r.object_id = "a";
    r.object_name = "b";
  });
  Put(records);

  struct Case {
    const char* label;
    AuditQuery q;
    std::vector<uint64_t> want;
  } cases[] = {
      {"from and to are inclusive", {.from = 200, .to = 400}, {4, 3, 2}},
      {"zero bounds are none", {.from = 0, .to = -1}, {6, 5, 4, 3, 2, 1}},
      {"text ignores letter case", {.q = "main gateWAY"}, {1}},
      {"text is trimmed", {.q = " \t\u3000gateway\n"}, {1}},
      {"lower case beyond ASCII", {.q = "élodie"}, {2}},
      {"full-width letters", {.q = "ｗｏｒｋｅｒ"}, {5}},
      {"operation ID", {.q = "OP-7"}, {4}},
      {"fields joined by one space", {.q = "a b"}, {6}},
      {"resource is not searched", {.q = "secretword"}, {}},
      {"outcome is not searched", {.q = "failure"}, {}},
      {"resource exact", {.resource = "secretword"}, {5}},
      {"resource differs in case", {.resource = "Flow"}, {}},
      {"outcome", {.outcome = "failure"}, {4}},
      {"actor kind", {.actor = "api_key"}, {4}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases leave the limit at 0, which would clamp to a single item. With 200 a page holds
    // all matches among the six records, so the total can be compared with the length of the
    // expected list.
    c.q.limit = 200;
    AuditPage page = Page(c.q);
    EXPECT_THAT(Ids(page), ElementsAreArray(c.want));
    EXPECT_EQ(page.total, static_cast<int64_t>(c.want.size()));
  }
}

TEST_F(AuditTest, ClosedStoreStillReportsWhatTheRingRetains) {
  Put({Rec(1), Rec(2)});
  ASSERT_TRUE(store_->Close().ok());
  AuditPage page;
  // A stale value that the call must clear even though it fails.
  page.total = 9;
  EXPECT_TRUE(base::Is(store_->AuditRecords({.limit = 5}, &page), ErrClosed));
  EXPECT_THAT(page.items, IsEmpty());
  EXPECT_EQ(page.total, 0);
  EXPECT_EQ(page.retained, 2);
  EXPECT_EQ(page.capacity, 10000);
  EXPECT_TRUE(base::Is(store_->StartAudit(Rec(0)).error(), ErrClosed));
  // Record 1 is held and still unconfirmed, so it passes the checks made before the commit, and
  // the closed error comes from the commit itself.
  AuditRecord r = Rec(1);
  r.outcome = "success";
  EXPECT_TRUE(base::Is(store_->FinishAudit(r), ErrClosed));
  store_.reset();
}

TEST(AuditJsonTest, PageFormHasAnArrayAndTheIdAsText) {
  AuditPage empty;
  EXPECT_EQ(*MarshalJson(empty),
            R"({"items":[],"next_before":"","total":0,"retained":0,)"
            R"("capacity":10000})");
  AuditPage page;
  // The largest 64-bit ID shows that the text form keeps all its digits.
  AuditRecord r = Rec(18446744073709551615ull, 5);
  r.forced = true;
  page.items.push_back(r);
  page.next_before = "7";
  page.total = 3;
  page.retained = 4;
  // The empty `worker_id` and `operation_id` are left out, while other empty texts such as
  // `object_name` are still written. `forced` appears only because it is set.
  EXPECT_EQ(*MarshalJson(page),
            R"({"items":[{"id":"18446744073709551615","time":5,)"
            R"("duration_ms":0,"action":"update","resource":"flow",)"
            R"("object_id":"f18446744073709551615","object_name":"",)"
            R"("actor_kind":"user","actor_id":"","actor_name":"","ip":"",)"
            R"("outcome":"unconfirmed","status":0,"forced":true}],)"
            R"("next_before":"7","total":3,"retained":4,"capacity":10000})");
}

}  // namespace
}  // namespace quorvane::store
