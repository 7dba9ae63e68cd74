// Settings, destinations, drafts and published versions of flows.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "src/store/store.h"
#include "src/store/store_test_util.h"

namespace quorvane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Saves, publishes, installs and deletes settings, destinations and flows through the store's
// public calls and checks what later reads return. The free functions build plain records, the
// fixture's `Must` helpers write them and fail the test on an error, and `CheckTwice` repeats the
// reads after a reopen so that both the live state and the reloaded one are covered. Tests of
// refused calls compare the store's sequence before and after to prove that nothing was written.
// Publishing needs a saved draft and the flow's current revision, so the tests save first and
// carry the last version ID forward.
model::Destination Dest(std::string id, std::string name = "") {
  model::Destination d;
  d.name = name.empty() ? "dest " + id : std::move(name);
  d.id = std::move(id);
  d.url = "https://gw.example.test/write";
  d.token = "tok-" + d.id;
  return d;
}

// Builds a flow with no routing set. The default revision 0 is what a flow that was never
// published has, so it passes the revision check of a first save or publish; later calls must pass
// the active version's ID. The name is built from `f.id` because `id` has been moved from by then.
model::Flow MakeFlow(std::string id, std::vector<std::string> defaults,
                     int64_t revision = 0) {
  model::Flow f;
  f.id = std::move(id);
  f.name = "flow " + f.id;
  f.destination_ids = std::move(defaults);
  f.revision = revision;
  f.source.type = "http";
  return f;
}

// Routing on tag "env" with one rule per value, each to `targets`.
model::Routing Rules(
    std::vector<std::pair<std::string, std::vector<std::string>>> rules) {
  model::Routing r;
  r.tag = "env";
  // Makes the rule list present even when `rules` is empty. `Rules({})` therefore stands for
  // routing that was asked for but has no rule, which publishing refuses.
  r.rules.emplace();
  for (auto& [value, targets] : rules) {
    model::RouteRule rule;
    rule.value = value;
    rule.destination_ids = targets;
    r.rules->push_back(std::move(rule));
  }
  return r;
}

// Keeps the order of the list, so that matching the result with `ElementsAre` checks the sorting
// as well as the content.
std::vector<std::string> Ids(const std::vector<model::Destination>& list) {
  std::vector<std::string> out;
  for (const auto& d : list) out.push_back(d.id);
  return out;
}
std::vector<std::string> Ids(const std::vector<model::Flow>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.id);
  return out;
}

class ConfigTest : public ReopenableStoreTest {
 protected:
  // Runs `check` now and again after a restart.
  template <typename Check>
  void CheckTwice(Check check) {
    {
      // The inner block ends this trace before the reopen; without it, a failure in the second run
      // would carry both labels.
      SCOPED_TRACE("before restart");
      check();
    }
    // `check` runs on both sides of this call against the same stored data, so it should only
    // read: a write in the first run would change what the second one sees.
    Reopen();
    SCOPED_TRACE("after restart");
    check();
  }

  // Rises by one for a committed record, as the repeated `Enable` below shows, so an unchanged
  // value means that a call wrote nothing.
  uint64_t Sequence() { return StoreTestPeer::Sequence(*store_); }

  // The assertion returns from this helper only. A failed save marks the test as failed, but the
  // calling test runs on.
  void MustSave(const model::Destination& d) {
    base::Error err = store_->SaveDestination(d);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  void MustDraft(const model::Flow& f) {
    base::Error err = store_->SaveDraft(f);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  // Uses `EXPECT` because a fatal assertion cannot be used in a function that returns a value. On
  // failure it returns 0, which is no version ID, since numbering starts at 1.
  int64_t MustPublish(const model::Flow& f, const model::Destination& main) {
    auto id = store_->Publish(f, main);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }
};

// An absent setting is an error while one stored as empty is a value, and the two must stay
// distinct across a restart.
TEST_F(ConfigTest, SettingsKeepCopiesAndEmptyValues) {
  EXPECT_TRUE(base::Is(store_->Setting("cluster").error(), ErrNotFound));
  ASSERT_TRUE(store_->SetSetting("ingress-url", "").ok());
  ASSERT_TRUE(store_->SetSetting("admin_hash", "h1").ok());
  // The explicit length 3 keeps the byte after the NUL, which a plain C string would cut off. The
  // literal is split because "\02" in one piece would be read as a single octal escape instead of
  // a NUL followed by the digit 2.
  ASSERT_TRUE(store_
                  ->SetSetting("admin_hash", std::string("h\0"
                                                         "2",
                                                         3))
                  .ok());
  CheckTwice([&] {
    auto empty = store_->Setting("ingress-url");
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(*empty, "");
    EXPECT_EQ(*store_->Setting("admin_hash"), std::string("h\0"
                                                          "2",
                                                          3));
    EXPECT_TRUE(base::Is(store_->Setting("cluster").error(), ErrNotFound));
  });
}

TEST_F(ConfigTest, DestinationsAreValidatedReplacedWholeAndListedInByteOrder) {
  auto none = store_->Destinations();
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(*none, IsEmpty());

  model::Destination no_token = Dest("x");
  no_token.token.clear();
  const uint64_t before = Sequence();
  EXPECT_EQ(store_->SaveDestination(no_token).message(),
            "目标名称和 Token 不能为空");
  // The empty token is refused before anything is committed, so the sequence stands still.
  EXPECT_EQ(Sequence(), before);

  for (const char* id : {"b", "é", "B", "a", "_"}) MustSave(Dest(id));
  model::Destination replaced = Dest("a", "renamed");
  // The new record differs from the first "a" in name, config and type. Comparing the whole record
  // below shows that nothing of the old one is merged in and that the empty type comes back empty.
  replaced.config.Set("k", base::json::Value(int64_t{1}));
  replaced.type = "";
  MustSave(replaced);
  CheckTwice([&] {
    auto list = store_->Destinations();
    ASSERT_TRUE(list.ok());
    // Plain byte order: "B" is 0x42, "_" 0x5F, "a" 0x61 and "b" 0x62, while "é" starts with 0xC3
    // in UTF-8 and so comes last. A locale-aware or case-blind sort would give another order.
    EXPECT_THAT(Ids(*list), ElementsAre("B", "_", "a", "b", "é"));
    EXPECT_EQ(*store_->Destination("a"), replaced);
    EXPECT_TRUE(base::Is(store_->Destination("x").error(), ErrNotFound));
  });
}

TEST_F(ConfigTest, DraftsNeverBelieveTheirOwnSwitchOrRevision) {
  model::Flow draft = MakeFlow("f2", {"d"});
  draft.enabled = true;  // not believed
  MustDraft(draft);
  MustDraft(MakeFlow("F1", {}));

  // A stale revision changes nothing.
  model::Flow stale = MakeFlow("f2", {"other"}, 3);
  // The flow was never published, so its current revision is 0 and the 3 passed here does not
  // match. The target "d" read back below proves that the refused save did not replace the draft.
  EXPECT_TRUE(base::Is(store_->SaveDraft(stale), ErrConflict));

  CheckTwice([&] {
    auto f = store_->Flow("f2");
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->revision, 0);
    EXPECT_FALSE(f->enabled);
    EXPECT_THAT(f->destination_ids, ElementsAre("d"));
    auto flows = store_->Flows();
    ASSERT_TRUE(flows.ok());
    EXPECT_THAT(Ids(*flows), ElementsAre("F1", "f2"));
    EXPECT_TRUE(base::Is(store_->Flow("nope").error(), ErrNotFound));
  });
}

TEST_F(ConfigTest, ClosedStoreAnswersLikeTheCallWouldAfterItsOwnChecks) {
  // Stored before closing so that flow "f" exists at revision 0. The calls below can then fail on
  // their own checks or on the closed store, and the error tells which check ran first.
  MustDraft(MakeFlow("f", {}));
  ASSERT_TRUE(store_->Close().ok());
  // The revision check comes before the commit's availability check.
  EXPECT_TRUE(base::Is(store_->SaveDraft(MakeFlow("f", {}, 9)), ErrConflict));
  EXPECT_TRUE(base::Is(store_->SaveDraft(MakeFlow("f", {})), ErrClosed));
  EXPECT_TRUE(base::Is(store_->SetSetting("k", "v"), ErrClosed));
  EXPECT_TRUE(base::Is(store_->SaveDestination(Dest("d")), ErrClosed));
  EXPECT_TRUE(base::Is(store_->Setting("k").error(), ErrClosed));
  EXPECT_TRUE(base::Is(store_->Destinations().error(), ErrClosed));
  EXPECT_TRUE(base::Is(store_->DeleteDestination("d"), ErrClosed));
  EXPECT_TRUE(base::Is(store_->Flows().error(), ErrClosed));
  // Looking up the flow also comes before the availability check: the unknown "x" is reported as
  // not found even on a closed store, while the known "f" gets as far as `ErrClosed`.
  EXPECT_TRUE(base::Is(store_->Publish(MakeFlow("x", {}), Dest("d")).error(),
                       ErrNotFound));
  EXPECT_TRUE(base::Is(store_->Publish(MakeFlow("f", {}), Dest("d")).error(),
                       ErrClosed));
  EXPECT_TRUE(base::Is(store_->Version(1).error(), ErrClosed));
  EXPECT_TRUE(base::Is(store_->Enable("f", true), ErrClosed));
  EXPECT_TRUE(base::Is(store_->DeleteFlow("f"), ErrClosed));
  store_.reset();
}

// A destination is held by the saved draft of a flow and by its active version, whether as a
// default target or in a rule. Versions that are no longer active do not hold it, because they
// carry their own copies.
TEST_F(ConfigTest, DeleteDestinationRefusesWhileADraftOrActiveVersionNamesIt) {
  for (const char* id : {"main", "routed", "old", "gone-from-draft", "free"}) {
    MustSave(Dest(id));
  }
  // "old" is named only by a version that is no longer active.
  model::Flow pub = MakeFlow("pub", {"old"});
  MustDraft(pub);
  const int64_t v1 = MustPublish(pub, Dest("old"));
  // Carries `v1` as the revision, since the second publish is accepted only on top of the version
  // that is active now. It makes `v1 + 1` active and leaves "old" to the first version alone.
  pub = MakeFlow("pub", {"gone-from-draft"}, v1);
  MustPublish(pub, Dest("gone-from-draft"));
  // The active version names "gone-from-draft"; the draft moves on to "main".
  MustDraft(MakeFlow("pub", {"main"}, v1 + 1));
  // An unpublished draft names "routed" only in a rule.
  model::Flow draft = MakeFlow("draft", {"main"});
  // The empty ID beside "routed" checks that blank targets in a rule do not get in the way of
  // finding the real one.
  draft.routing = Rules({{"prod", {"routed", ""}}});
  MustDraft(draft);

  struct Case {
    const char* label;
    const char* id;
    const char* want;  // empty: success
  } cases[] = {
      {"unknown", "nope", "记录不存在"},
      {"routing rule of a draft", "routed",
       "配置已被其他请求修改，请重新加载：目标仍被数据流 draft 引用"},
      {"active version only", "gone-from-draft",
       "配置已被其他请求修改，请重新加载：目标仍被数据流 pub 引用"},
      {"older version only", "old", ""},
      {"unused", "free", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const uint64_t before = Sequence();
    base::Error err = store_->DeleteDestination(c.id);
    // A successful call has an empty message, so the same comparison covers both outcomes.
    EXPECT_EQ(err.message(), c.want);
    if (*c.want != '\0') {
      EXPECT_EQ(Sequence(), before);
      // The unknown ID is refused as not found; the other refusals are conflicts that name the
      // flow holding the destination.
      if (std::string(c.id) != "nope") {
        EXPECT_TRUE(base::Is(err, ErrConflict));
      }
    }
  }
  CheckTwice([&] {
    EXPECT_THAT(Ids(*store_->Destinations()),
                ElementsAre("gone-from-draft", "main", "routed"));
    // The older version keeps its copy of the deleted destination.
    EXPECT_EQ(store_->Version(v1)->destinations.at("old"), Dest("old"));
  });
}

TEST_F(ConfigTest, PublishSnapshotsTargetsAndNumbersVersionsFromOne) {
  for (const char* id : {"main", "a", "b"}) MustSave(Dest(id));
  model::Flow flow = MakeFlow("f", {"main", "a"});
  // With the defaults "main" and "a", the rules bring the distinct targets to three: "main", "a"
  // and "b". The rules alone name two, "b" and "a", although "b" appears twice. These are the
  // sizes 3 and 2 expected of the two maps below.
  flow.routing = Rules({{"x", {"b", "a"}}, {"y", {"b"}}});
  MustDraft(flow);
  // The passed main destination wins over its stored record.
  model::Destination main = Dest("main", "as passed");
  EXPECT_EQ(MustPublish(flow, main), 1);

  CheckTwice([&] {
    auto read = store_->Flow("f");
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read->revision, 1);
    EXPECT_TRUE(read->enabled);
    // The flow as read differs from the one passed only in revision and switch, which come from
    // the publish; the copy inside the version keeps the passed values.
    model::Flow want = flow;
    want.revision = 1;
    want.enabled = true;
    EXPECT_EQ(*read, want);
    auto v = store_->Version(1);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->flow, flow);  // exactly as passed: revision 0
    EXPECT_EQ(v->destination, main);
    ASSERT_EQ(v->destinations.size(), 3u);
    EXPECT_EQ(v->destinations.at("main"), main);
    EXPECT_EQ(v->destinations.at("b"), Dest("b"));
    ASSERT_EQ(v->route_destinations.size(), 2u);
    EXPECT_EQ(v->route_destinations.at("a"), Dest("a"));
    EXPECT_TRUE(base::Is(store_->Version(2).error(), ErrNotFound));
  });

  // Editing a destination later leaves the version as it was.
  MustSave(Dest("a", "changed"));
  EXPECT_EQ(store_->Version(1)->destinations.at("a"), Dest("a"));

  // The second publish must name version 1 as its base. Repeating it unchanged then fails, because
  // version 2 is active by that time.
  flow.revision = 1;
  EXPECT_EQ(MustPublish(flow, main), 2);
  EXPECT_TRUE(base::Is(store_->Publish(flow, main).error(), ErrConflict));
  EXPECT_TRUE(base::Is(store_->Publish(MakeFlow("nope", {}), main).error(),
                       ErrNotFound));
  // This flow is both unknown and badly routed. Getting the routing message shows that the content
  // is validated before the flow is looked up.
  model::Flow bad = MakeFlow("nope", {});
  bad.routing = Rules({});
  EXPECT_EQ(store_->Publish(bad, main).error().message(),
            "分流需要至少一条规则");
}

TEST_F(ConfigTest, PublishAllowsAtMost32TargetsAndNeedsEveryOneStored) {
  std::vector<std::string> ids;
  for (int i = 0; i < 33; ++i) {
    ids.push_back(fmt::format("d{:02d}", i));
    MustSave(Dest(ids.back()));
  }
  // 33 distinct targets: defaults plus rules, with repeats and empty IDs
  // that do not count.
  model::Flow flow = MakeFlow("f", {ids[0], ids[1], ids[0], ""});
  // The IDs run from d00 to d32. The defaults give d00 and d01, and this list gives the other 31
  // from d02 on, which makes 33, one over the limit. The repeated d01 added next does not raise
  // the count.
  std::vector<std::string> routed(ids.begin() + 2, ids.end());
  routed.push_back(ids[1]);
  flow.routing = Rules({{"all", routed}});
  MustDraft(flow);
  const uint64_t before = Sequence();
  EXPECT_EQ(store_->Publish(flow, Dest(ids[0])).error().message(),
            "每条数据流最多引用 32 个 Destination");
  EXPECT_EQ(Sequence(), before);

  // Leaving out the last ID gives 30 routed targets plus 2 defaults, exactly the 32 allowed.
  flow.routing = Rules(
      {{"all", std::vector<std::string>(ids.begin() + 2, ids.end() - 1)}});
  // Publishing also replaces the saved draft, which still named d32. Only then is d32 free of
  // references, so that it can be deleted below.
  EXPECT_EQ(MustPublish(flow, Dest(ids[0])), 1);
  EXPECT_EQ(store_->Version(1)->destinations.size(), 32u);

  // A target deleted in between.
  ASSERT_TRUE(store_->DeleteDestination(ids[32]).ok());
  flow.revision = 1;
  flow.routing = Rules({{"all", {ids[32]}}});
  auto gone = store_->Publish(flow, Dest(ids[0]));
  // The message names the missing target and the cause, and the error still matches `ErrNotFound`,
  // so callers can test for the kind without reading the text.
  EXPECT_EQ(gone.error().message(), "Destination \"d32\" 不可用：记录不存在");
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

// Installing takes the version ID from the caller instead of numbering it. The ID must be positive
// and the flow must have an ID; repeating an ID is accepted only with the same content.
TEST_F(ConfigTest, InstallKeepsOneContentPerVersionId) {
  model::Version v;
  v.flow = MakeFlow("f", {"d"}, 77);  // the revision is set to the ID
  v.destination = Dest("d");
  v.destinations["d"] = Dest("d");

  model::Version no_flow = v;
  no_flow.flow.id.clear();
  EXPECT_EQ(store_->Install(0, v, true).message(), "无效的配置版本");
  EXPECT_EQ(store_->Install(-1, v, true).message(), "无效的配置版本");
  EXPECT_EQ(store_->Install(5, no_flow, true).message(), "无效的配置版本");

  ASSERT_TRUE(store_->Install(5, v, false).ok());
  model::Version same = v;
  // Revision 0 here against 77 in the first install makes no difference, as both become 5 before
  // the contents are compared. A changed name, as in `other`, is a real difference and is refused.
  same.flow.revision = 0;
  ASSERT_TRUE(store_->Install(5, same, true).ok());
  model::Version other = v;
  other.flow.name = "changed";
  const uint64_t before = Sequence();
  EXPECT_EQ(store_->Install(5, other, true).message(), "配置版本标识冲突");
  EXPECT_EQ(Sequence(), before);

  CheckTwice([&] {
    auto stored = store_->Version(5);
    ASSERT_TRUE(stored.ok());
    model::Version want = v;
    want.flow.revision = 5;
    EXPECT_EQ(*stored, want);
    auto flow = store_->Flow("f");
    ASSERT_TRUE(flow.ok());
    EXPECT_EQ(flow->revision, 5);
    EXPECT_TRUE(flow->enabled);
  });

  // Seeding: a draft saved with the installed ID as revision, and the next
  // publish numbers after it.
  model::Flow draft = MakeFlow("f", {"d"}, 5);
  MustDraft(draft);
  MustSave(Dest("d"));
  // Numbering continues from the installed ID 5, so the publish gets 6 and not 1.
  EXPECT_EQ(MustPublish(draft, Dest("d")), 6);
  // An older issued version may replace the active one.
  model::Version older = v;
  older.flow.name = "older";
  ASSERT_TRUE(store_->Install(2, older, false).ok());
  EXPECT_EQ(store_->Flow("f")->revision, 2);
  EXPECT_EQ(store_->Flow("f")->name, "older");

  // The largest ID leaves no number for a publish.
  constexpr int64_t kLast = std::numeric_limits<int64_t>::max();
  ASSERT_TRUE(store_->Install(kLast, v, false).ok());
  const uint64_t before_last = Sequence();
  // The revision matches the active version, so the publish passes that check and fails only
  // because no `int64_t` follows the largest one.
  model::Flow next = MakeFlow("f", {"d"}, kLast);
  EXPECT_EQ(store_->Publish(next, Dest("d")).error().message(),
            "配置版本号已用尽");
  EXPECT_EQ(Sequence(), before_last);
}

TEST_F(ConfigTest, EnableAndDeleteFlow) {
  MustSave(Dest("d"));
  MustDraft(MakeFlow("f", {"d"}));
  const int64_t v = MustPublish(MakeFlow("f", {"d"}), Dest("d"));

  uint64_t before = Sequence();
  // Switching an unknown flow succeeds without writing a record or creating the flow.
  ASSERT_TRUE(store_->Enable("ghost", true).ok());
  EXPECT_EQ(Sequence(), before);
  EXPECT_TRUE(base::Is(store_->Flow("ghost").error(), ErrNotFound));

  // The publish switched the flow on, and a running flow cannot be deleted, so it must be disabled
  // first.
  EXPECT_EQ(store_->DeleteFlow("f").message(), "先停止数据流再删除");
  ASSERT_TRUE(store_->Enable("f", false).ok());
  before = Sequence();
  ASSERT_TRUE(store_->Enable("f", false).ok());  // written even unchanged
  EXPECT_EQ(Sequence(), before + 1);
  EXPECT_FALSE(store_->Flow("f")->enabled);
  EXPECT_EQ(store_->Flow("f")->revision, v);

  // Queued or failed items hold the flow; counters do not.
  Transaction tx;
  // The two items are committed directly through the test peer, which lets the test choose their
  // IDs and states without running a delivery.
  Entry queued = EmbeddedEntry(1, "f", 4);
  Entry failed = EmbeddedEntry(2, "f", 4);
  failed.item.state = std::string(model::kStateFailed);
  tx.entries = {queued, failed};
  tx.counters.push_back(model::Stats{.id = "f", .received = 7, .sent = 5});
  ASSERT_TRUE(
      StoreTestPeer::Commit(*store_, {PayloadFor(1, 4), PayloadFor(2, 4)}, tx)
          .ok());
  EXPECT_EQ(store_->DeleteFlow("f").message(), "存在积压或失败记录，不能删除");
  Transaction remove_queued;
  // Removing the queued item first leaves the failed one alone, and the refusal that follows shows
  // that a failed item is enough to hold the flow.
  remove_queued.remove = {1};
  ASSERT_TRUE(StoreTestPeer::Commit(*store_, {}, remove_queued).ok());
  EXPECT_EQ(store_->DeleteFlow("f").message(), "存在积压或失败记录，不能删除");
  Transaction remove_failed;
  remove_failed.remove = {2};
  ASSERT_TRUE(StoreTestPeer::Commit(*store_, {}, remove_failed).ok());
  ASSERT_TRUE(store_->DeleteFlow("f").ok());
  ASSERT_TRUE(store_->DeleteFlow("never-existed").ok());

  CheckTwice([&] {
    EXPECT_TRUE(base::Is(store_->Flow("f").error(), ErrNotFound));
    EXPECT_THAT(*store_->Flows(), IsEmpty());
    EXPECT_TRUE(store_->Version(v).ok());
    // Read through the test peer because `FlowStats` answers `ErrNotFound` once the flow's record
    // is gone, even though its counters remain.
    EXPECT_EQ(StoreTestPeer::Counters(*store_).at("f").received, 7);
  });
  // Created again under the same ID: a new flow, its old versions kept.
  MustDraft(MakeFlow("f", {"d"}));
  // The flow starts again as unpublished: the kept version does not become its active one.
  EXPECT_EQ(store_->Flow("f")->revision, 0);
}

}  // namespace
}  // namespace quorvane::store
