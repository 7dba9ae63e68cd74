/*
 * Tests the views at two levels. The deployment rule is called directly with hand-built nodes,
 * while the fixture tests go through a manager, a store and fake workers. A change to a fake
 * worker's report reaches the manager only with the next MustSync, so the order of edits and syncs
 * is part of each scenario. Time moves only through Advance, which lets the online limit be tested
 * to the millisecond.
 */
#include "src/cluster/views.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "src/cluster/manager_test_util.h"
#include "src/store/errors.h"

namespace quorvane::cluster {
namespace {

// An online node that accepts tasks and reports the flow "f" running at
// `installed` without error.
Node RunningNode(std::string id, int64_t installed) {
  // With `installed` 0 the node has no installed or active entry, yet its source still says
  // running, so a test can show that the source state alone doesn't make a node desired. For
  // `active` only the presence of the key matters, not the 0 stored there.
  Node n;
  n.id = id;
  n.name = "name-" + id;
  n.assign = true;
  n.online = true;
  n.report.healthy = true;
  if (installed > 0) {
    n.report.installed["f"] = installed;
    n.report.active["f"] = 0;
  }
  n.report.sources["f"] = source::State{.status = "running", .since = 7};
  return n;
}

// Revision 3 is the version that nodes are measured against. An empty `location` leaves the flow
// open to all nodes; a filled one limits it to the IDs given.
model::Flow SharedFlow(std::vector<std::string> location = {}) {
  model::Flow f;
  f.id = "f";
  f.source.type = "http_server";
  f.enabled = true;
  f.revision = 3;
  f.worker_ids = std::move(location);
  return f;
}

model::Flow ExclusiveFlow() {
  model::Flow f = SharedFlow();
  // Only the type differs from the shared flow, which is enough to turn the mode to exclusive.
  f.source.type = "http_client";
  return f;
}

TEST(DeploymentOfTest, StatusAndRows) {
  struct Case {
    const char* label;
    model::Flow flow;
    Task task;
    std::vector<Node> nodes;
    const char* status;
    std::vector<bool> desired;  // per row, in node order
  };
  Node offline = RunningNode("b", 3);
  offline.online = false;
  // Differs from `offline` only by the error, the one thing that separates partial failure from
  // syncing in the cases below.
  Node offline_failing = offline;
  offline_failing.report.errors["f"] = "启动失败";
  Node removed = RunningNode("gone", 3);
  removed.removed = true;
  Node draining = RunningNode("d", 3);
  draining.draining = true;
  // This node and `closed_installed` are both closed to new tasks; only the installed version, 0
  // or 3, decides whether the flow is still wanted there.
  Node closed_empty = RunningNode("c", 0);
  closed_empty.assign = false;
  Node closed_installed = RunningNode("c", 3);
  closed_installed.assign = false;
  model::Flow disabled = SharedFlow();
  disabled.enabled = false;
  const Task owned{.flow_id = "f", .owner_node_id = "b"};

  // The expected status follows from the desired rows. With nodes at 3 and 3 both are current and
  // the flow runs; with 3 and 2 one lags and it is syncing. Where no row is desired it is waiting,
  // even if nodes report the flow as active.
  const Case cases[] = {
      {"disabled, whatever the nodes report",
       disabled,
       {},
       {RunningNode("a", 3)},
       "stopped",
       {false}},
      {"every desired node up to date",
       SharedFlow(),
       {},
       {RunningNode("a", 3), RunningNode("b", 3)},
       "running",
       {true, true}},
      {"a node not on the new version yet",
       SharedFlow(),
       {},
       {RunningNode("a", 3), RunningNode("b", 2)},
       "syncing",
       {true, true}},
      {"a desired node offline without error",
       SharedFlow(),
       {},
       {RunningNode("a", 3), offline},
       "syncing",
       {true, true}},
      {"a desired node offline with an error in its last report",
       SharedFlow(),
       {},
       {RunningNode("a", 3), offline_failing},
       "partial_failure",
       {true, true}},
      {"a location naming only a removed node",
       SharedFlow({"gone"}),
       {},
       {RunningNode("a", 3), removed},
       "waiting",
       {false}},
      {"an exclusive flow without an owner",
       ExclusiveFlow(),
       {},
       {RunningNode("a", 3), RunningNode("b", 3)},
       "waiting",
       {false, false}},
      {"an exclusive flow runs on its owner only",
       ExclusiveFlow(),
       owned,
       {RunningNode("a", 3), RunningNode("b", 3)},
       "running",
       {false, true}},
      {"a draining node keeps its row but is not desired",
       SharedFlow(),
       {},
       {RunningNode("a", 3), draining},
       "running",
       {true, false}},
      {"a closed node without the flow",
       SharedFlow(),
       {},
       {closed_empty},
       "waiting",
       {false}},
      {"a closed node keeps a flow it has installed",
       SharedFlow(),
       {},
       {closed_installed},
       "running",
       {true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Deployment d = DeploymentOf(c.nodes, c.flow, c.task);
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.flow_id, "f");
    EXPECT_EQ(d.version, 3);
    EXPECT_EQ(d.mode,
              c.flow.source.type == "http_client" ? "exclusive" : "shared");
    EXPECT_EQ(d.task, c.task);
    // Fatal because the loop below indexes both vectors together. It also proves that a removed
    // node gets no row: that case passes two nodes and expects one.
    ASSERT_EQ(d.workers.size(), c.desired.size());
    for (size_t i = 0; i < d.workers.size(); ++i) {
      EXPECT_EQ(d.workers[i].desired, c.desired[i]) << d.workers[i].id;
      EXPECT_NE(d.workers[i].id, "gone");
    }
  }
}

TEST(DeploymentOfTest, AnOfflineRowKeepsWhatItReported) {
  // Version 2 is behind the flow's 3, but the error added below outranks the lag, so the status is
  // a partial failure.
  Node n = RunningNode("b", 2);
  n.online = false;
  n.report.sources["f"].error = "连接失败";
  n.report.errors["f"] = "启动失败";
  const Deployment d = DeploymentOf({n}, SharedFlow(), {});
  ASSERT_EQ(d.workers.size(), 1u);
  const DeploymentNode& row = d.workers[0];
  // Of the reported state only the status changes; error and start time survive.
  EXPECT_EQ(
      row.source,
      (source::State{.status = "offline", .error = "连接失败", .since = 7}));
  EXPECT_EQ(row.error, "启动失败");
  EXPECT_EQ(row.installed, 2);
  EXPECT_FALSE(row.online);
  EXPECT_EQ(row.name, "name-b");

  base::JsonWriter w;
  WriteJson(w, d);
  // Comparing the whole text pins the member order and shows that a flow without a task still
  // writes a full task object with zero values, not null.
  EXPECT_EQ(
      *w.Finish(),
      R"({"flow_id":"f","version":3,"mode":"shared","status":"partial_failure",)"
      R"("task":{"task_id":"","flow_id":"","identity":"","owner_node_id":"",)"
      R"("assignment_epoch":0,"version":0,"lease_until":0},)"
      R"("workers":[{"id":"b","name":"name-b","online":false,"desired":true,)"
      R"("installed":2,"source":{"status":"offline","error":"连接失败","since":7},)"
      R"("error":"启动失败"}]})");

  // With no nodes at all the rows must still appear as an empty array.
  base::JsonWriter empty;
  WriteJson(empty, DeploymentOf({}, SharedFlow(), {}));
  EXPECT_NE(empty.Finish()->find(R"("workers":[])"), std::string::npos);
}

// Adds one helper to the shared fixture. It edits only the worker's local report, so a sync has to
// follow before the manager knows of it.
class ViewsTest : public ClusterTest {
 protected:
  // The report a worker sends once it has stopped the flow and holds
  // nothing of it.
  static void StoppedAndEmpty(FakeWorker& w, std::string_view flow_id,
                              int64_t version) {
    const std::string id(flow_id);
    w.report.active.erase(id);
    w.report.installed[id] = version;
    // The zero record is needed: an installed flow without any counter record is refused as an
    // unknown queue.
    w.report.stats = {model::Stats{.id = id}};
  }
};

// Walks through the refusals of CanDelete with one worker until deletion is allowed, then lets the
// worker fall silent.
TEST_F(ViewsTest, DeletionWaitsForTheWorkersConfirmation) {
  EXPECT_TRUE(manager_->CanDelete("nope").Is(store::ErrNotFound));

  const int64_t v = Publish(SharedFlow("f1"));
  FakeWorker w = Joined("w1");
  const Plan plan = MustSync(w);  // assigned at this report's sequence
  ASSERT_NE(FindAssignment(plan.assignments, "f1"), nullptr);
  // Not sent yet. The manager still holds the report that the assignment answered, which is what
  // the next two refusals rely on.
  w.report.installed["f1"] = v;
  w.report.active["f1"] = 0;

  // Enabled: refused before the node, which has not confirmed its
  // assignment yet, is looked at.
  EXPECT_EQ(manager_->CanDelete("f1").message(),
            "先停止数据流并等待 Worker 确认");
  ASSERT_TRUE(store_->Enable("f1", false).ok());
  // Stopped, but no report since the last assignment.
  EXPECT_EQ(manager_->CanDelete("f1").message(),
            "等待 Worker 确认最新下发后的停止状态");

  struct Case {
    const char* label;
    std::function<void(Report&)> change;
    const char* want;  // empty: may be deleted
  };
  // The cases build on each other, since each edits the report the previous one left. The
  // unhealthy case, for example, still has no counters, yet health is named first because it is
  // checked first; the next case restores it. Reordering them changes what they test.
  const Case cases[] = {
      {"still running", [](Report&) {}, "先停止数据流并等待 Worker 确认"},
      {"backlog",
       [](Report& r) {
         r.active.clear();
         r.stats = {model::Stats{.id = "f1", .failed = 1}};
       },
       "Worker 仍有积压或失败记录"},
      {"no counters for an installed flow",
       [](Report& r) {
         r.active.clear();
         r.stats.clear();
       },
       "Worker 队列状态缺失，无法确认已排空"},
      {"store unhealthy",
       [](Report& r) {
         r.active.clear();
         r.healthy = false;
       },
       "关联 Worker 存储不健康，无法确认已排空"},
      {"the assigned version neither installed nor attempted",
       [](Report& r) {
         r.healthy = true;
         r.installed.clear();
         r.stats.clear();
       },
       "等待 Worker 确认已下发的任务状态"},
      {"stopped and empty",
       [v](Report& r) {
         r.installed["f1"] = v;
         r.stats = {model::Stats{.id = "f1"}};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.change(w.report);
    const Plan p = MustSync(w);
    // The disabled flow is not assigned again, so the stored assignment sequence stays put and
    // each new report is later than it.
    EXPECT_EQ(FindAssignment(p.assignments, "f1"), nullptr);
    // Success has an empty message, so one comparison serves refusals and the final permission
    // alike.
    EXPECT_EQ(manager_->CanDelete("f1").message(), c.want);
  }

  // A node that falls silent can no longer confirm anything.
  Advance(kOnlineMillis - 1);
  EXPECT_TRUE(manager_->CanDelete("f1").ok());
  // The stored report hasn't changed; the one extra millisecond completes kOnlineMillis of silence
  // and brings the refusal back.
  Advance(1);
  EXPECT_EQ(manager_->CanDelete("f1").message(),
            "关联 Worker 离线，无法确认已排空");
}

// Two nodes leave in different ways: w1 after draining, w2 while it still holds a failed record.
TEST_F(ViewsTest, RemovedNodesAreNotWaitedFor) {
  const int64_t v = Publish(SharedFlow("f1"));
  FakeWorker drained = Joined("w1");
  FakeWorker forced = Joined("w2");
  for (FakeWorker* w : {&drained, &forced}) {
    MustSync(*w);
    // Edited after the sync that brought the assignment, so it is sent only with a later sync of
    // each worker.
    StoppedAndEmpty(*w, "f1", v);
  }
  ASSERT_TRUE(store_->Enable("f1", false).ok());
  ASSERT_TRUE(manager_->Drain("w1").ok());
  drained.report.drained = true;
  // Takes two syncs: the first hands out a recheck value, and the second sends it back in the
  // report.
  drained.report.recheck = MustSync(drained).recheck;
  MustSync(drained);
  // w2 still holds a failed record of the flow.
  forced.report.stats = {model::Stats{.id = "f1", .failed = 1}};
  MustSync(forced);
  ASSERT_TRUE(manager_->Remove("w1", false).ok());
  // w1 no longer counts, so the refusal can come only from w2.
  EXPECT_EQ(manager_->CanDelete("f1").message(), "Worker 仍有积压或失败记录");

  // Silent, it can confirm nothing; removed, it never will: the record was
  // given up with the node.
  Advance(kOnlineMillis);
  // The failed record is still there, but being offline is checked before the backlog, so the
  // reason changes.
  EXPECT_EQ(manager_->CanDelete("f1").message(),
            "关联 Worker 离线，无法确认已排空");
  ASSERT_TRUE(manager_->Remove("w2", true).ok());
  EXPECT_TRUE(manager_->CanDelete("f1").ok());
}

TEST_F(ViewsTest, CountersOverAllNodesOrOne) {
  Publish(SharedFlow("f1"));
  FakeWorker a = Joined("a");
  FakeWorker b = Joined("b");
  // The record of "other" with 99 received must not leak into the sums for f1.
  a.report.stats = {model::Stats{.id = "f1",
                                 .pending = 1,
                                 .received = 10,
                                 .sent = 4,
                                 .last_sent = 50,
                                 .last_error = "a failed"},
                    model::Stats{.id = "other", .received = 99}};
  a.report.targets["f1"] = {
      {.destination_id = "d1", .sent = 4, .last_sent = 50}};
  a.report.sources["f1"] = {.status = "running", .since = 1};
  a.report.sample_at = 100;
  b.report.stats = {model::Stats{.id = "f1", .failed = 2, .received = 5}};
  b.report.targets["f1"] = {
      {.destination_id = "d1", .sent = 1, .last_sent = 70}};
  b.report.sources["f1"] = {.status = "error", .error = "x", .since = 2};
  b.report.sample_at = 200;
  MustSync(a);
  MustSync(b);

  base::Result<FlowStats> all = manager_->Stats("f1", "");
  ASSERT_TRUE(all.ok());
  // Received is 10 + 5 and failed 0 + 2. b reports no error, so a's stays.
  EXPECT_EQ(all->stats, (model::Stats{.id = "f1",
                                      .pending = 1,
                                      .failed = 2,
                                      .received = 15,
                                      .sent = 4,
                                      .last_sent = 50,
                                      .last_error = "a failed"}));
  ASSERT_EQ(all->targets.size(), 1u);
  // Sent is 4 + 1, and the later time, 70, comes from b. The flow's own last_sent stays at 50
  // because the two are tracked separately.
  EXPECT_EQ(all->targets[0],
            (model::DestinationStats{
                .destination_id = "d1", .sent = 5, .last_sent = 70}));
  // A running state wins over a later node's other state.
  EXPECT_EQ(all->source.status, "running");
  EXPECT_EQ(all->sample_at, 200);

  // Offline: b still counts, but only a named b shows a state, "offline".
  Advance(kOnlineMillis);
  all = manager_->Stats("f1", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->stats.received, 15);
  // a has fallen silent too, so its running state no longer counts and the default is left.
  EXPECT_EQ(all->source.status, "waiting");
  base::Result<FlowStats> one = manager_->Stats("f1", "b");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->stats.failed, 2);
  EXPECT_EQ(one->stats.received, 5);
  EXPECT_EQ(one->source.status, "offline");
  EXPECT_EQ(one->sample_at, 200);

  base::Result<FlowStats> none = manager_->Stats("f1", "zz");
  // An unknown node is an error, not a result full of zeros.
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Worker 不存在");
}

TEST_F(ViewsTest, StatusOfEveryFlowInOneSnapshot) {
  const int64_t v = Publish(SharedFlow("f2"));
  model::Flow draft = SharedFlow("f1");
  // Saved but never published, so f1 should get counters and a source but no deployment.
  ASSERT_TRUE(store_->SaveDraft(draft).ok());
  FakeWorker a = Joined("a");
  MustSync(a);
  a.report.installed["f2"] = v;
  a.report.active["f2"] = 0;
  // The manager has no flow "unknown", so neither its counters nor its state may appear in the
  // snapshot.
  a.report.stats = {model::Stats{.id = "f2", .received = 3},
                    model::Stats{.id = "unknown", .received = 7}};
  a.report.sources["f2"] = {.status = "running", .since = 5};
  a.report.sources["unknown"] = {.status = "running"};
  MustSync(a);

  base::Result<Status> status = manager_->Status();
  ASSERT_TRUE(status.ok());
  // Fatal because the next lines index the list. f1 comes first although f2 was stored before it.
  ASSERT_EQ(status->flows.size(), 2u);
  EXPECT_EQ(status->flows[0], (model::Stats{.id = "f1"}));
  EXPECT_EQ(status->flows[1], (model::Stats{.id = "f2", .received = 3}));
  EXPECT_EQ(status->sources.size(), 2u);
  EXPECT_EQ(status->sources.at("f1").status, "waiting");
  EXPECT_EQ(status->sources.at("f2").status, "running");
  ASSERT_EQ(status->deployments.size(), 1u);
  const Deployment& d = status->deployments.at("f2");
  EXPECT_EQ(d.status, "running");
  EXPECT_EQ(d.version, v);
  // The same rule as the single view.
  base::Result<model::Version> version = store_->Version(v);
  ASSERT_TRUE(version.ok());
  model::Flow published = version->flow;
  // The stored version is completed with its revision and the enabled flag, as Status does before
  // applying the rule, so both results can be compared whole, rows and task included.
  published.revision = v;
  published.enabled = true;
  EXPECT_EQ(manager_->Deployment(published), d);

  // Nothing is published and the node still reports the flow as active; the stored flag alone
  // turns the status to stopped.
  ASSERT_TRUE(store_->Enable("f2", false).ok());
  status = manager_->Status();
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->deployments.at("f2").status, "stopped");
}

}  // namespace
}  // namespace quorvane::cluster
