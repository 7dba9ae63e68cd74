/*
 * Runs the manager's Sync against scripted workers and a clock that the tests step with Advance. A
 * test shapes a worker's report, syncs it, and then compares the returned plan, the manager's node
 * and task records and the stored state with what it expects. Tasks are granted, moved and leased
 * inside some node's sync, so the order of syncs and the clock steps between them are part of each
 * case. A fake worker keeps the report fields set on it, so later syncs repeat them until the test
 * changes or clears them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/cluster/manager_test_util.h"
#include "src/store/errors.h"

namespace quorvane::cluster {
namespace {

class SyncTest : public ClusterTest {
 protected:
  // Three online, healthy remote workers; `a` runs two flows already.
  void SetUp() override {
    ClusterTest::SetUp();
    a_ = Joined("a");
    // Two running flows give `a` a load of 2 against 0 for `b` and `c`. An exclusive flow
    // therefore goes to `b`, the first by ID of the two idle nodes, and to `c` when `b` is out.
    // Many owners expected below rest on this.
    a_.report.active = {{"x", 0}, {"y", 0}};
    b_ = Joined("b");
    c_ = Joined("c");
    SyncAll();
  }

  void SyncAll() {
    // `a` goes first, so a grant to `b` made during its sync already reaches `b` in the same
    // round.
    for (FakeWorker* w : {&a_, &b_, &c_}) MustSync(*w);
  }

  FakeWorker a_, b_, c_;
};

TEST_F(SyncTest, RefusedReportsChangeNothing) {
  // Moves the clock off the last accepted sync; otherwise a refused report that still touched
  // last_seen would leave the node looking unchanged.
  Advance(1000);
  Identity wrong = a_.identity;
  // This credential is valid, but for `b`: it counts only together with the ID it was issued to.
  wrong.credential = b_.identity.credential;
  Identity unknown = a_.identity;
  unknown.id = "nobody";
  Report old_protocol = a_.Next();
  old_protocol.protocol = 1;
  struct Case {
    const char* label;
    Identity identity;
    Report report;
    const char* error;
  };
  // The three Next calls number their reports above the last accepted one, and a refusal accepts
  // none of them, so the refusals come from the identity or the protocol and not from a stale
  // sequence. An unknown ID gets the same text as a wrong credential.
  const Case cases[] = {
      {"another node's credential", wrong, a_.Next(), "Worker 凭证已撤销"},
      {"unknown node", unknown, a_.Next(), "Worker 凭证已撤销"},
      {"protocol 1", a_.identity, old_protocol, "Worker 协议版本不兼容"},
  };
  const State before = Stored();
  const Node node = NodeOf("a");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Plan> plan = manager_->Sync(c.identity, c.report);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().message(), c.error);
    EXPECT_EQ(Stored(), before);
    EXPECT_EQ(NodeOf("a"), node) << "not even last_seen moves";
  }
}

TEST_F(SyncTest, ASecondInstanceWaitsForTheFirstToStopOrFallSilent) {
  const int64_t v1 = Publish(SharedFlow("f1"));
  // Sending raises the sequence first, so this report goes out as 5, the number then saved in
  // assigned_at.
  a_.sequence = 4;
  ASSERT_NE(FindAssignment(MustSync(a_).assignments, "f1"), nullptr);
  EXPECT_EQ(Stored().nodes.at("a").assigned_at.at("f1"), 5u);

  FakeWorker second = a_;
  second.instance = "instance-2";
  second.sequence = 0;
  second.report.healthy = false;  // so that this plan assigns nothing
  // One millisecond short of the fence: after 29999 ms of silence the first instance still holds
  // the identity, after 30000 it does not.
  Advance(kInstanceFenceMillis - 1);
  base::Result<Plan> refused = Sync(second);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "该 Worker 身份已有活动实例");
  EXPECT_EQ(NodeOf("a").report.instance, "instance-1");

  Advance(1);
  // The refused sync used up sequence 1, so the counter is set back and the accepted report is
  // number 1 again. That is below the 5 of instance-1 and is still taken, because sequences are
  // compared within one instance.
  second.sequence = 0;
  ASSERT_TRUE(Sync(second).ok()) << "silent for 30000 ms";
  const SavedNode saved = Stored().nodes.at("a");
  EXPECT_EQ(saved.node.report.sequence, 1u);
  // The saved 5 was a sequence of the old instance and would mean nothing beside the new
  // instance's 1, so it is gone after the takeover. The assigned version does not depend on the
  // instance and stays.
  EXPECT_TRUE(saved.assigned_at.empty());
  EXPECT_EQ(saved.assigned.at("f1"), v1);

  // A final report frees the identity at once.
  second.report.stopped = true;
  ASSERT_TRUE(Sync(second).ok());
  FakeWorker third = a_;
  third.instance = "instance-3";
  third.sequence = 0;
  EXPECT_TRUE(Sync(third).ok());
}

// The server's own worker after a crash: the restarted process registers it
// again, and its new instance is taken at once, while anything still holding
// the previous credential is shut out and a second new instance is fenced.
TEST_F(SyncTest, ALocalWorkerRegisteredAgainIsNotFencedFromItself) {
  FakeWorker crashed = LocalWorker("local");
  MustSync(crashed);
  Restart();  // a kill -9: no final report
  // 1000 ms is far inside the 30000 ms fence, so the silence of instance-1 cannot be what lets the
  // restarted worker in.
  Advance(1000);
  FakeWorker restarted = LocalWorker("local");
  restarted.instance = "instance-2";
  ASSERT_TRUE(Sync(restarted).ok()) << "the store's holder is the worker";
  EXPECT_EQ(NodeOf("local").report.instance, "instance-2");

  // The second registration replaced the credential, so the crashed process fails on that. `twin`
  // copies the new credential and therefore gets as far as the instance fence.
  base::Result<Plan> old = Sync(crashed);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "Worker 凭证已撤销");
  FakeWorker twin = restarted;
  twin.instance = "instance-3";
  base::Result<Plan> fenced = Sync(twin);
  ASSERT_FALSE(fenced.ok()) << "only the first sync after Local is exempt";
  EXPECT_EQ(fenced.error().message(), "该 Worker 身份已有活动实例");

  // A remote node is fenced after the manager's restart as before.
  Restart();
  // `a` last synced in SetUp, 1000 ms ago on the test's clock. A remote worker is not registered
  // anew by the restart, so nothing lifts the fence for it.
  FakeWorker second = a_;
  second.instance = "instance-2";
  base::Result<Plan> remote = Sync(second);
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().message(), "该 Worker 身份已有活动实例");
}

TEST_F(SyncTest, StaleReportsOfTheSameInstanceAreRefused) {
  a_.sequence = 10;
  ASSERT_TRUE(Sync(a_).ok());  // sequence 11
  struct Case {
    const char* label;
    uint64_t sequence;
    bool ok;
  };
  const Case cases[] = {
      {"the same sequence", 11, false},
      {"a lower one", 3, false},
      {"a higher one after a gap", 40, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Report r = a_.Next();
    // Replaces the worker's running number to choose the case. The last accepted sequence is 11,
    // so 11 and 3 are refused while 40 passes: a report has to be higher, not the next in line.
    r.sequence = c.sequence;
    base::Result<Plan> plan = manager_->Sync(a_.identity, r);
    EXPECT_EQ(plan.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(plan.error().message(), "过期状态上报");
    }
  }
}

TEST_F(SyncTest, APlanCarriesTheNodeSettings) {
  FakeWorker local = LocalWorker("local");
  // Resume raises recheck from 0 to 1 even on a node that was not draining, and the Drain after it
  // leaves that count alone. In the reverse order the node would end up not draining.
  ASSERT_TRUE(manager_->Resume("b").ok());
  ASSERT_TRUE(manager_->Drain("b").ok());
  struct Case {
    const char* label;
    FakeWorker* worker;
    bool lease_all;
    uint64_t recheck;
    bool draining;
  };
  const Case cases[] = {
      {"remote", &a_, true, 0, false},
      {"local", &local, false, 0, false},
      {"resumed, then draining", &b_, true, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Plan plan = MustSync(*c.worker);
    EXPECT_EQ(plan.lease_all, c.lease_all);
    EXPECT_EQ(plan.recheck, c.recheck);
    EXPECT_EQ(plan.draining, c.draining);
    EXPECT_EQ(plan.manager_id, manager_->ID());
    EXPECT_EQ(plan.lease_millis, 30000);
  }
  base::Result<std::string> text = MarshalJson(MustSync(a_));
  ASSERT_TRUE(text.ok());
  // Pins the JSON form: the two optional lists are null when absent, while assignments and
  // commands are empty arrays. The text is compared whole, so the order of the members counts too.
  EXPECT_EQ(*text, R"({"lease_all":true,"recheck":0,"cached_versions":null,)"
                   R"("ack_results":null,"manager_id":")" +
                       manager_->ID() +
                       R"(","lease_millis":30000,"draining":false,)"
                       R"("assignments":[],"commands":[]})");
}

TEST_F(SyncTest, ResultsOfCommandsThatAreNotPendingAreOnlyAcknowledged) {
  // Neither command was queued, yet both IDs are acknowledged, the failed one included, in the key
  // order of the map. The results themselves are not kept: the stored report drops them.
  a_.report.results = {{"c1", Result{.done = true}},
                       {"c2", Result{.error = "x", .done = true}}};
  const Plan plan = MustSync(a_);
  EXPECT_EQ(plan.ack_results, (std::vector<std::string>{"c1", "c2"}));
  const State stored = Stored();
  EXPECT_TRUE(stored.commands.empty());
  EXPECT_TRUE(stored.nodes.at("a").node.report.results.empty());
}

TEST_F(SyncTest, TheFirstSyncEndsTheJoin) {
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<Identity> id = manager_->Join("d", "", token->token, "");
  ASSERT_TRUE(id.ok());
  // The same worker may use its token again until it has synced, so a join whose reply was lost
  // can be repeated. The sync below clears join_hash, and after that the same call fails.
  ASSERT_TRUE(manager_->Join("d", "", token->token, "").ok());
  FakeWorker d;
  d.identity = *manager_->Join("d", "", token->token, "");
  d.report.hostname = "reported-host";
  ASSERT_TRUE(Sync(d).ok());
  EXPECT_TRUE(Stored().nodes.at("d").join_hash.empty());
  EXPECT_EQ(NodeOf("d").hostname, "reported-host");
  EXPECT_FALSE(manager_->Join("d", "", token->token, "").ok());
}

// Each case has its own flow and node, such as `s3` and `n3`, and looks its flow up by ID because
// flows of earlier cases may be in the plan too. With assign off a node still gets a flow it
// reports as installed. Ill health, draining, a disabled flow or a location without the node is
// each enough to withhold it.
TEST_F(SyncTest, SharedFlowsGoToEveryEligibleNode) {
  struct Case {
    const char* label;
    std::vector<std::string> location;
    bool assign;
    bool healthy;
    bool installed;
    bool draining;
    bool enabled;
    bool assigned;
  };
  const Case cases[] = {
      {"anywhere", {}, true, true, false, false, true, true},
      {"a location naming it",
       {"n", "z"},
       true,
       true,
       false,
       false,
       true,
       true},
      {"a location naming another",
       {"a"},
       true,
       true,
       false,
       false,
       true,
       false},
      {"assign off, not installed", {}, false, true, false, false, true, false},
      {"assign off, installed", {}, false, true, true, false, true, true},
      {"unhealthy", {}, true, false, true, false, true, false},
      {"draining", {}, true, true, true, true, true, false},
      {"disabled", {}, true, true, true, false, false, false},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string flow_id = "s" + std::to_string(++i);
    const std::string node_id = "n" + std::to_string(i);
    model::Flow flow = SharedFlow(flow_id);
    for (std::string id : c.location) {
      // "n" stands for the case's own node, whose ID is built in the loop; other names are taken
      // as they are.
      flow.worker_ids.push_back(id == "n" ? node_id : id);
    }
    const int64_t v = Publish(flow);
    if (!c.enabled) {
      ASSERT_TRUE(store_->Enable(flow_id, false).ok());
    }
    FakeWorker w = Joined(node_id);
    w.report.healthy = c.healthy;
    if (c.installed) w.report.installed[flow_id] = v;
    ASSERT_TRUE(manager_->Edit(node_id, "", {}, c.assign).ok());
    if (c.draining) {
      ASSERT_TRUE(manager_->Drain(node_id).ok());
    }
    const Plan plan = MustSync(w);
    const Assignment* a = FindAssignment(plan.assignments, flow_id);
    ASSERT_EQ(a != nullptr, c.assigned);
    if (a == nullptr) continue;
    EXPECT_EQ(a->version_id, v);
    EXPECT_EQ(a->version.flow.revision, v);
    EXPECT_EQ(a->epoch, 0u);
    EXPECT_FALSE(a->exclusive);
    EXPECT_TRUE(a->identity.empty());
    EXPECT_TRUE(a->cursor.empty());
    const SavedNode saved = Stored().nodes.at(node_id);
    EXPECT_EQ(saved.assigned.at(flow_id), v);
    // The flow was assigned in reply to the report just sent, so that report's sequence is the one
    // saved.
    EXPECT_EQ(saved.assigned_at.at(flow_id), w.sequence);
  }
}

TEST_F(SyncTest, OlderInstalledVersionsGetTheCurrentOneToKeep) {
  model::Flow flow = SharedFlow("f1");
  // The location leaves `a` out, so `a` cannot be given the flow to run; its outdated copy is what
  // brings it v2 as a cached version.
  flow.worker_ids = {"b"};
  const int64_t v1 = Publish(flow);
  const int64_t v2 = Publish(flow);
  a_.report.installed["f1"] = v1;
  Plan plan = MustSync(a_);
  ASSERT_TRUE(plan.cached_versions.has_value());
  ASSERT_EQ(plan.cached_versions->size(), 1u);
  // Refers into `plan`, so it must not be used once `plan` is assigned again below.
  const Assignment& cached = plan.cached_versions->front();
  EXPECT_EQ(cached.version_id, v2);
  EXPECT_EQ(cached.version.flow.revision, v2);
  EXPECT_EQ(cached.epoch, 0u);
  EXPECT_TRUE(cached.identity.empty());
  EXPECT_TRUE(plan.assignments.empty());

  // Disabled: still kept, for replays.
  ASSERT_TRUE(store_->Enable("f1", false).ok());
  plan = MustSync(a_);
  EXPECT_TRUE(plan.cached_versions.has_value());
  ASSERT_TRUE(store_->Enable("f1", true).ok());

  // Installed at the active version: nothing to keep.
  a_.report.installed["f1"] = v2;
  EXPECT_FALSE(MustSync(a_).cached_versions.has_value());

  // Assigned: the assignment replaces the cached version.
  flow.worker_ids.clear();
  const int64_t v3 = Publish(flow);
  plan = MustSync(a_);
  EXPECT_FALSE(plan.cached_versions.has_value());
  ASSERT_NE(FindAssignment(plan.assignments, "f1"), nullptr);
  EXPECT_EQ(FindAssignment(plan.assignments, "f1")->version_id, v3);
}

TEST_F(SyncTest, ADrainingNodeKeepsCachedVersionsButRunsNothing) {
  Publish(SharedFlow("f1"));
  const int64_t v2 = Publish(SharedFlow("f1"));
  Publish(ExclusiveFlow("e1"));
  ASSERT_TRUE(manager_->Drain("a").ok());
  // v2 - 1 counts as outdated because it differs from the active version.
  a_.report.installed["f1"] = v2 - 1;
  const Plan plan = MustSync(a_);
  EXPECT_TRUE(plan.draining);
  EXPECT_TRUE(plan.assignments.empty());
  ASSERT_TRUE(plan.cached_versions.has_value());
  EXPECT_EQ(plan.cached_versions->front().version_id, v2);
  EXPECT_NE(manager_->Task("e1").owner_node_id, "a");
}

TEST_F(SyncTest, AnExclusiveFlowGoesToTheLeastLoadedNodeWithALease) {
  const int64_t v = Publish(ExclusiveFlow("e1"));
  // Published while another node syncs: granted, not yet leased.
  Plan plan = MustSync(a_);
  EXPECT_EQ(FindAssignment(plan.assignments, "e1"), nullptr);
  cluster::Task task = manager_->Task("e1");
  EXPECT_EQ(task.owner_node_id, "b") << "b and c are idle; b sorts first";
  EXPECT_EQ(task.assignment_epoch, 1u);
  EXPECT_EQ(task.lease_until, 0);
  EXPECT_EQ(task.version, v);
  EXPECT_EQ(task.flow_id, "e1");
  const std::string identity = SourceIdentity(ExclusiveFlow("e1"));
  EXPECT_EQ(task.identity, identity);
  EXPECT_EQ(task.task_id, "e1:" + identity);

  Advance(1000);
  // The lease starts at the owner's own sync and is counted from there, not from the grant 1000 ms
  // earlier.
  plan = MustSync(b_);
  const Assignment* a = FindAssignment(plan.assignments, "e1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->epoch, 1u);
  EXPECT_TRUE(a->exclusive);
  EXPECT_EQ(a->identity, identity);
  EXPECT_EQ(a->version_id, v);
  EXPECT_EQ(manager_->Task("e1").lease_until, Now() + kLeaseMillis);
  EXPECT_EQ(Stored().tasks.at("e1"), manager_->Task("e1"));

  // Moved during the owner's own sync: that plan already holds the lease.
  b_.report.active = {{"e1", 1}};
  MustSync(b_);
  Publish(ExclusiveFlow("e2", "https://other.example"));
  Advance(1000);
  plan = MustSync(c_);
  // The old pointer led into the previous plan's list and is invalid once `plan` is assigned, so
  // the search is repeated.
  a = FindAssignment(plan.assignments, "e2");
  ASSERT_NE(a, nullptr) << "c is the least loaded now";
  EXPECT_EQ(a->epoch, 1u);
  EXPECT_EQ(manager_->Task("e2").owner_node_id, "c");
  EXPECT_EQ(manager_->Task("e2").lease_until, Now() + kLeaseMillis);
}

TEST_F(SyncTest, AnOwnerKeepsItsTaskAndANewVersionRaisesTheEpoch) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  b_.report.cursors["e1"] = Cursor{
      .epoch = 1, .identity = manager_->Task("e1").identity, .value = "p1"};
  for (int i = 0; i < 3; ++i) {
    Advance(5000);
    SyncAll();
    EXPECT_EQ(manager_->Task("e1").owner_node_id, "b");
    EXPECT_EQ(manager_->Task("e1").assignment_epoch, 1u);
  }
  // A new version of the same upstream.
  model::Flow flow = ExclusiveFlow("e1");
  // Pipelines are not part of the digest in SourceIdentity, so the task keeps its identity and
  // with it the cursor. The new version reaches the owner at its own sync, as epoch 2.
  flow.pipelines = std::map<std::string, std::string>{{"logging", "drop()"}};
  const int64_t v2 = Publish(flow);
  Advance(5000);
  MustSync(a_);
  EXPECT_EQ(manager_->Task("e1").assignment_epoch, 1u) << "not at a's sync";
  const Plan plan = MustSync(b_);
  const Assignment* a = FindAssignment(plan.assignments, "e1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->epoch, 2u);
  EXPECT_EQ(a->version_id, v2);
  EXPECT_EQ(a->cursor, "p1");
  EXPECT_EQ(manager_->Task("e1").cursor, "p1");
}

TEST_F(SyncTest, ASilentOwnerLosesItsTaskFiveSecondsAfterItsLease) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  const std::string identity = manager_->Task("e1").identity;
  b_.report.cursors["e1"] =
      Cursor{.epoch = 1, .identity = identity, .value = "p9"};
  MustSync(b_);
  const int64_t lease = manager_->Task("e1").lease_until;
  ASSERT_EQ(manager_->Task("e1").cursor, "p9");
  // b falls silent; a and c keep reporting.
  for (int i = 0; i < 7; ++i) {
    Advance(5000);
    MustSync(a_);
    MustSync(c_);
  }
  ASSERT_EQ(Now(), lease + kLeaseGraceMillis);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "b") << "at lease + 5000";
  Advance(1);
  const Plan plan = MustSync(c_);
  const cluster::Task task = manager_->Task("e1");
  EXPECT_EQ(task.owner_node_id, "c");
  EXPECT_EQ(task.assignment_epoch, 2u);
  EXPECT_EQ(task.cursor, "p9");
  const Assignment* a = FindAssignment(plan.assignments, "e1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->epoch, 2u);
  EXPECT_EQ(a->cursor, "p9");
}

TEST_F(SyncTest, ATaskGivenUpMovesAtTheNextSync) {
  struct Case {
    const char* label;
    bool stop;  // else: drain and release
  };
  const Case cases[] = {{"final report", true},
                        {"drained and released", false}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string flow_id = "e" + std::to_string(++i);
    Publish(ExclusiveFlow(flow_id, "https://up" + flow_id));
    MustSync(b_);
    ASSERT_EQ(manager_->Task(flow_id).owner_node_id, "b");
    const uint64_t epoch = manager_->Task(flow_id).assignment_epoch;
    // A copy gives the task up, so the stopped flag and the released entry do not stay on `b_` for
    // the next case.
    FakeWorker giving_up = b_;
    if (c.stop) {
      giving_up.report.stopped = true;
    } else {
      ASSERT_TRUE(manager_->Drain("b").ok());
      giving_up.report.released[flow_id] = epoch;
    }
    MustSync(giving_up);
    Advance(1000);
    MustSync(c_);
    EXPECT_EQ(manager_->Task(flow_id).owner_node_id, "c");
    EXPECT_EQ(manager_->Task(flow_id).assignment_epoch, epoch + 1);
    // b comes back for the next case.
    if (!c.stop) {
      ASSERT_TRUE(manager_->Resume("b").ok());
    }
    // The copy advanced its own counter. Without this line `b_` would repeat a sequence the
    // manager has already accepted and be refused as stale.
    b_.sequence = giving_up.sequence;
    MustSync(b_);
  }
}

TEST_F(SyncTest, TheRestartBarrierHoldsOwnedTasksOnly) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  ASSERT_EQ(manager_->Task("e1").owner_node_id, "b");
  // 36000 ms pass before the restart, so the lease and its grace are over and the barrier alone
  // keeps e1 with `b`.
  Advance(kLeaseMillis + kLeaseGraceMillis + 1000);
  Restart();
  // b is gone for good; its lease ended long ago.
  for (int64_t step : {0, 14000, 14000, 6999}) {
    Advance(step);
    MustSync(a_);
    MustSync(c_);
    EXPECT_EQ(manager_->Task("e1").owner_node_id, "b");
  }
  // An unowned task is granted at once, barrier or not.
  Publish(ExclusiveFlow("e2", "https://two"));
  MustSync(c_);
  EXPECT_EQ(manager_->Task("e2").owner_node_id, "c");
  EXPECT_EQ(manager_->Task("e2").assignment_epoch, 1u);
  // Three running flows put `c` above the 2 of `a`, so e1 goes to `a` once the barrier ends.
  c_.report.active = {{"e2", 1}, {"p", 0}, {"q", 0}};
  MustSync(c_);

  Advance(1);  // 35000 ms after the restart
  MustSync(a_);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "a");
  EXPECT_EQ(manager_->Task("e1").assignment_epoch, 2u);
}

TEST_F(SyncTest, AFreshStateHasNoBarrier) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  // Without a Restart, a task given up by a final report moves with no clock step at all, where
  // the barrier would hold it for 35000 ms.
  b_.report.stopped = true;
  MustSync(b_);
  MustSync(c_);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "c");
}

TEST_F(SyncTest, ANewUpstreamStartsANewTaskWithoutItsCursor) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  b_.report.active = {{"e1", 1}};
  b_.report.cursors["e1"] = Cursor{
      .epoch = 1, .identity = manager_->Task("e1").identity, .value = "p1"};
  MustSync(b_);
  ASSERT_EQ(manager_->Task("e1").cursor, "p1");

  // The new address changes the source identity. A position in the old upstream means nothing in
  // the new one, so p1 must not carry over.
  Publish(ExclusiveFlow("e1", "https://moved.example"));
  const std::string identity =
      SourceIdentity(ExclusiveFlow("e1", "https://moved.example"));
  Plan plan = MustSync(b_);
  EXPECT_EQ(FindAssignment(plan.assignments, "e1"), nullptr)
      << "the owner holds a lease of the old upstream, which it must end";
  // It stops and releases the old execution.
  b_.report.active.clear();
  b_.report.released["e1"] = 1;
  b_.report.cursors.clear();
  plan = MustSync(b_);
  const cluster::Task task = manager_->Task("e1");
  EXPECT_EQ(task.identity, identity);
  EXPECT_EQ(task.assignment_epoch, 2u)
      << "one move; the released epoch 1 is below the new one";
  EXPECT_TRUE(task.cursor.empty());
  EXPECT_EQ(task.owner_node_id, "b") << "still the best candidate";
  const Assignment* a = FindAssignment(plan.assignments, "e1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->identity, identity);
  EXPECT_TRUE(a->cursor.empty());
}

TEST_F(SyncTest, HandOverCursorsNeedTheTaskEpochIdentityAndLease) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);  // epoch 1, lease until now + 30000
  const std::string identity = manager_->Task("e1").identity;
  struct Case {
    const char* label;
    FakeWorker* worker;
    int64_t advance;
    Cursor cursor;
    std::string task_cursor;  // afterwards
    std::string plan_cursor;  // in that sync's plan
  };
  // The rows build on each other. A plan carries the cursor the task had before the report, so the
  // sync that brings p2 is answered with p1.
  Case cases[] = {
      {"another node's report", &c_, 1000, {1, identity, "c1"}, "", ""},
      {"an older epoch", &b_, 1000, {0, identity, "old"}, "", ""},
      {"another identity", &b_, 1000, {1, "other", "x"}, "", ""},
      {"taken; the plan still has the previous one",
       &b_,
       1000,
       {1, identity, "p1"},
       "p1",
       ""},
      {"the next plan has it", &b_, 1000, {1, identity, "p2"}, "p2", "p1"},
      {"one ms before the lease ends",
       &b_,
       kLeaseMillis - 1,
       {1, identity, "p3"},
       "p3",
       "p2"},
      {"when the lease has ended",
       &b_,
       kLeaseMillis,
       {1, identity, "p4"},
       "p3",
       "p3"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // In the last two rows `b` renewed its lease one row earlier. A step of 29999 leaves it 1 ms,
    // and p3 is taken; a step of 30000 lands exactly on lease_until, which is too late for p4. The
    // grace still keeps `b` as the owner.
    Advance(c.advance);
    MustSync(a_);
    c.worker->report.cursors["e1"] = c.cursor;
    const Plan plan = MustSync(*c.worker);
    // The field would otherwise be sent again, as by `c_` in the sync that ends the first row.
    c.worker->report.cursors.clear();
    EXPECT_EQ(manager_->Task("e1").cursor, c.task_cursor);
    EXPECT_EQ(manager_->Task("e1").owner_node_id, "b");
    if (c.worker == &b_) {
      const Assignment* a = FindAssignment(plan.assignments, "e1");
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(a->cursor, c.plan_cursor);
    }
    MustSync(c_);
  }
}

TEST_F(SyncTest, ANodeThatFailedTheActiveVersionNeitherKeepsNorGetsTheTask) {
  const int64_t v1 = Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  // An error left from an earlier version does not count.
  b_.report.errors["e1"] = "启动失败";
  b_.report.attempted["e1"] = v1 - 1;
  Plan plan = MustSync(b_);
  EXPECT_NE(FindAssignment(plan.assignments, "e1"), nullptr);

  // The error text is still set from above; raising attempted to v1 makes it count against the
  // active version. Releasing epoch 1 lets the task move in this same sync.
  b_.report.attempted["e1"] = v1;
  b_.report.released["e1"] = 1;
  plan = MustSync(b_);
  EXPECT_EQ(FindAssignment(plan.assignments, "e1"), nullptr);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "c")
      << "moved during b's own sync; b is no candidate";
  EXPECT_EQ(manager_->Task("e1").assignment_epoch, 2u);
}

TEST_F(SyncTest, WithoutACandidateTheTaskWaitsUnownedAndItsEpochGrows) {
  model::Flow flow = ExclusiveFlow("e1");
  flow.worker_ids = {"c"};
  c_.report.healthy = false;
  MustSync(c_);
  Publish(flow);
  for (uint64_t epoch = 1; epoch <= 3; ++epoch) {
    SyncAll();
    EXPECT_TRUE(manager_->Task("e1").owner_node_id.empty());
    // Without a candidate each sync raises the epoch by one, and a round has three syncs: 3, 6,
    // then 9. The grant after `c` recovers is the tenth.
    EXPECT_EQ(manager_->Task("e1").assignment_epoch, 3 * epoch);
  }
  c_.report.healthy = true;
  const Plan plan = MustSync(c_);
  ASSERT_NE(FindAssignment(plan.assignments, "e1"), nullptr);
  EXPECT_EQ(FindAssignment(plan.assignments, "e1")->epoch, 10u);
}

TEST_F(SyncTest, OnlyANodeSeenLessThanFifteenSecondsAgoIsACandidate) {
  // `c` does not report again, so its age is the sum of the steps: 14999 ms when e1 is placed and
  // 15000 when e2 is. The syncs of `a` do the placing.
  MustSync(c_);
  struct Case {
    const char* label;
    int64_t step;
    const char* owner;
  };
  const Case cases[] = {
      {"seen 14999 ms ago", kCandidateMillis - 1, "c"},
      {"seen 15000 ms ago", 1, ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string flow_id = "e" + std::to_string(++i);
    model::Flow flow = ExclusiveFlow(flow_id, "https://up" + flow_id);
    flow.worker_ids = {"c"};
    Publish(flow);
    Advance(c.step);
    MustSync(a_);
    EXPECT_EQ(manager_->Task(flow_id).owner_node_id, c.owner);
  }
}

TEST_F(SyncTest, AReleasedTaskMovesOnceItsOwnerIsSilentForThirtySeconds) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  // A healthy owner that releases gets the task again under a new epoch.
  b_.report.released["e1"] = 1;
  MustSync(b_);
  EXPECT_EQ(manager_->Task("e1").assignment_epoch, 2u);
  // An unhealthy one holds nothing; it stays the owner while it is live.
  b_.report.healthy = false;
  // The entry has to name the new epoch; a release of 1 lies below it and would give nothing up.
  b_.report.released["e1"] = 2;
  EXPECT_EQ(FindAssignment(MustSync(b_).assignments, "e1"), nullptr);
  struct Case {
    const char* label;
    int64_t step;
    const char* owner;
  };
  const Case cases[] = {
      {"b seen 29999 ms ago", kOwnerLiveMillis - 1, "b"},
      {"b seen 30000 ms ago", 1, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // `b` stays quiet in this loop and ages from its last report, while `c` syncs and so is a
    // fresh candidate at both steps.
    Advance(c.step);
    MustSync(c_);
    EXPECT_EQ(manager_->Task("e1").owner_node_id, c.owner);
  }
}

TEST_F(SyncTest, ALocationThatDropsTheOwnerMovesTheTaskOnceReleased) {
  Publish(ExclusiveFlow("e1"));
  MustSync(b_);
  model::Flow flow = ExclusiveFlow("e1");
  flow.worker_ids = {"c"};
  Publish(flow);
  Advance(1000);
  Plan plan = MustSync(b_);
  EXPECT_EQ(FindAssignment(plan.assignments, "e1"), nullptr);
  MustSync(c_);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "b") << "its lease still runs";
  // Until this release `b` may still be running the flow under its lease, although its plan no
  // longer lists it. Waiting for the release keeps two nodes from running the task at once.
  b_.report.released["e1"] = 1;
  MustSync(b_);
  MustSync(a_);
  EXPECT_EQ(manager_->Task("e1").owner_node_id, "c");
}

TEST_F(SyncTest, AStoreFailureGivesNoPlanAndKeepsTheReportInMemory) {
  Advance(1000);
  FailNextWrite();
  base::Result<Plan> plan = Sync(a_);
  ASSERT_FALSE(plan.ok());
  // The sync fails as a whole, yet the manager has noted the report, so a node that keeps
  // reporting does not look silent because the store is failing.
  EXPECT_EQ(NodeOf("a").last_seen, Now());
  Advance(1000);
  plan = Sync(a_);
  ASSERT_FALSE(plan.ok()) << "the store refuses everything after a failure";
  EXPECT_EQ(NodeOf("a").last_seen, Now());
}

}  // namespace
}  // namespace quorvane::cluster
