/*
 * Drives one worker through hand-built plans and checks what it admits, reports and leaves in the
 * store. Time comes from a fake clock and sources are scripted, so lease ends are reached exactly
 * and starts can be counted. Most tests follow one path: apply a plan, move the clock or restart
 * the worker, then compare the next report with the expected state. Since sources and diagnoses
 * run on their own tasks, their effects are awaited with WaitFor rather than read at once. Each
 * report raises the sequence number, which matters where a test checks it.
 */
#include "src/worker/worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/worker/worker_test_util.h"

namespace quorvane::worker {
namespace {

using std::chrono::milliseconds;

// The second load must return the same id, which shows that the first one stored it. Manager and
// credential stay empty until a joined identity is saved.
TEST_F(WorkerTest, IdentityIsCreatedOnceAndKept) {
  base::Result<cluster::Identity> first = LoadIdentity(store_.get());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->id.size(), 48u);
  EXPECT_EQ(first->manager_id, "");
  EXPECT_EQ(first->credential, "");
  EXPECT_EQ(LoadIdentity(store_.get()).value(), *first);
  cluster::Identity joined = *first;
  joined.manager_id = "m";
  joined.credential = "c";
  ASSERT_TRUE(SaveIdentity(store_.get(), joined).ok());
  EXPECT_EQ(LoadIdentity(store_.get()).value(), joined);
}

// An installed and enabled flow in the store is not enough to take input; a plan has to grant it
// after each restart.
TEST_F(WorkerTest, NothingIsAdmittedBeforeTheFirstPlan) {
  const model::Flow flow = PushFlow("f1");
  ASSERT_TRUE(store_->Install(7, TestVersion(flow, 7), true).ok());
  Restart();  // the flow is installed and enabled in the store
  EXPECT_EQ(worker_->Admit("f1").message(), "Worker 未接受该任务的新输入");
  EXPECT_EQ(worker_->Flow("f1").error().message(),
            "Worker 未接受该任务的新输入");
  // HTTP input is refused with a text of its own, unlike Admit and Flow.
  EXPECT_EQ(worker_->BeginHTTP("f1", 7).error().message(),
            "接入配置已切换或任务已停止");
  EXPECT_FALSE(worker_->Ready());
  // The installed version is still reported.
  EXPECT_EQ(Reported().installed.at("f1"), 7);

  ApplyNow(PlanOf({Shared(flow, 7)}));
  EXPECT_TRUE(worker_->Admit("f1").ok());
  EXPECT_TRUE(worker_->Ready());
  base::Result<model::Flow> running = worker_->Flow("f1");
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(running->revision, 7);
  EXPECT_TRUE(running->enabled);
}

// Pins the boundary of a lease: one millisecond before its end input is admitted, and at the end
// itself it no longer is. A shared flow outside lease_all is the exception and goes on.
TEST_F(WorkerTest, LeaseEndsAtTheInstantTheyAreReached) {
  const model::Flow shared = PushFlow("s");
  const model::Flow leased = CursorFlow("x");
  struct Case {
    const char* label;
    bool lease_all;
    cluster::Assignment assignment;
    bool admitted_at_end;
    bool ready_at_end;
  } cases[] = {
      {"exclusive", false, Leased(leased, 1, 1), false, true},
      {"shared on the local worker", false, Shared(shared, 2), true, true},
      {"shared under lease_all", true, Shared(shared, 2), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new worker for each case, so that no lease or barrier carries over from the case before.
    StartWorker();
    const std::string id = c.assignment.version.flow.id;
    const base::Clock::MonoTime start = clock_.MonoNow();
    ASSERT_TRUE(WorkerTestPeer::Apply(*worker_, start,
                                      PlanOf({c.assignment}, c.lease_all))
                    .ok());
    Advance(milliseconds(cluster::kLeaseMillis) - milliseconds(1));
    EXPECT_TRUE(worker_->Admit(id).ok());
    clock_.Advance(std::chrono::milliseconds(1));  // now == lease end
    // Expire has not been called since the clock moved, so the refusal comes from the lease check
    // made on admission.
    EXPECT_EQ(worker_->Admit(id).ok(), c.admitted_at_end);
    if (!c.admitted_at_end) {
      EXPECT_EQ(worker_->Admit(id).message(), "采集任务租约已过期");
      EXPECT_EQ(worker_->Flow(id).error().message(), "采集任务租约已过期");
    }
    // Readiness is tied to the lease only under lease_all. In the exclusive case the worker stays
    // ready although its one flow has run out.
    EXPECT_EQ(worker_->Ready(), c.ready_at_end);
  }
}

// Renewing with an identical plan must leave the source, its cursor and its epoch alone.
TEST_F(WorkerTest, ReapplyingAPlanRestartsNothing) {
  const model::Flow push = PushFlow("p");
  const model::Flow poll = CursorFlow("c");
  const std::string key = source::CursorKey(poll);
  const cluster::Plan plan =
      PlanOf({Shared(push, 3), Leased(poll, 4, 2, "handed")});
  ApplyNow(plan);
  EXPECT_EQ(Checkpoint("c", key), "handed");
  // The source moves on; a renewal must not put the handed cursor back.
  ASSERT_TRUE(store_->SetCheckpoint("c", key, "local").ok());
  // Three steps add up to 60000 ms. Each renewal comes before the current lease ends; a later one
  // would find the epoch released and refuse it.
  for (int i = 0; i < 3; ++i) {
    Advance(milliseconds(20000));
    ApplyNow(plan);
  }
  // Renewed: still admitted past the first lease's end.
  EXPECT_TRUE(worker_->Admit("c").ok());
  EXPECT_EQ(Checkpoint("c", key), "local");
  EXPECT_EQ(Checkpoint("c", "assignment-epoch"), "2");
  // Each source was started once (the push kind runs no adapter).
  EXPECT_TRUE(WaitFor([&] { return sources_.Starts("c") == 1; }));
  // WaitFor returns as soon as the first start is seen, so this pause gives an unwanted second
  // start time to show itself.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sources_.Starts("c"), 1);
  EXPECT_EQ(worker_->Sources().States().at("p").status, "running");
  // The shared flow is listed with epoch 0, because only exclusive flows carry a counted one.
  EXPECT_EQ(Reported().active,
            (std::map<std::string, uint64_t>{{"c", 2}, {"p", 0}}));
}

// Shows when the manager's cursor replaces the local one: on a changed epoch, but not on a restart
// with the same identity and epoch.
TEST_F(WorkerTest, CursorHandOverAtANewOwnerOrEpoch) {
  const model::Flow poll = CursorFlow("c");
  const std::string key = source::CursorKey(poll);
  ApplyNow(PlanOf({Leased(poll, 1, 5, "m1")}));
  EXPECT_EQ(Checkpoint("c", key), "m1");
  // Stands for progress made by the source, so that the two cursors can be told apart below.
  ASSERT_TRUE(store_->SetCheckpoint("c", key, "local").ok());

  // A restart at the same identity and epoch keeps the local cursor.
  Restart();
  // The stored markers still say epoch 5, so the handed "m1" is ignored and "local" survives.
  ApplyNow(PlanOf({Leased(poll, 1, 5, "m1")}));
  EXPECT_EQ(Checkpoint("c", key), "local");

  // A higher epoch takes the manager's; an empty one starts over.
  ApplyNow(PlanOf({Leased(poll, 1, 6, "m2")}));
  EXPECT_EQ(Checkpoint("c", key), "m2");
  // An empty cursor is an instruction too. It overwrites "m2" instead of leaving it in place.
  ApplyNow(PlanOf({Leased(poll, 1, 7, "")}));
  EXPECT_EQ(Checkpoint("c", key), "");
  EXPECT_EQ(Checkpoint("c", "assignment-epoch"), "7");
  EXPECT_EQ(Checkpoint("c", "assignment-identity"),
            cluster::SourceIdentity(poll));
}

// Once its lease has ended, an epoch stays barred however often the plan offers it, and only a
// higher one starts the flow again.
TEST_F(WorkerTest, ExpiredEpochIsNeverRunAgain) {
  const model::Flow poll = CursorFlow("c");
  ApplyNow(PlanOf({Leased(poll, 1, 3)}));
  // Waits for the source to be up, so that the expiry cancels a running source.
  ASSERT_TRUE(WaitFor([&] { return sources_.Starts("c") == 1; }));
  // Moves exactly to the lease end, which already counts as expired.
  Advance(milliseconds(cluster::kLeaseMillis));
  WorkerTestPeer::Expire(*worker_);
  EXPECT_EQ(worker_->Admit("c").message(), "Worker 未接受该任务的新输入");
  // Released once the cancelled source has stopped.
  EXPECT_TRUE(WaitFor([&] { return Reported().released["c"] == 3; }));
  EXPECT_EQ(Reported().active.count("c"), 0u);

  // released_ stands at 3, so epoch 3 is turned down each time and the start count stays at 1.
  for (int i = 0; i < 3; ++i) ApplyNow(PlanOf({Leased(poll, 1, 3)}));
  EXPECT_EQ(worker_->Admit("c").message(), "Worker 未接受该任务的新输入");
  EXPECT_EQ(sources_.Starts("c"), 1);
  // Epoch 4 is above the barrier of 3 and is accepted.
  ApplyNow(PlanOf({Leased(poll, 1, 4)}));
  EXPECT_TRUE(worker_->Admit("c").ok());
  EXPECT_TRUE(WaitFor([&] { return sources_.Starts("c") == 2; }));
}

// Covers two plans that list flows and yet run none of them: one that arrives after its own lease,
// and one that drains.
TEST_F(WorkerTest, PlansThatGrantNothing) {
  const model::Flow push = PushFlow("p");
  const model::Flow poll = CursorFlow("c");
  ApplyNow(PlanOf({Shared(push, 1), Leased(poll, 2, 1)}, true));
  ASSERT_TRUE(worker_->Admit("p").ok());

  // A plan whose own lease has passed renews nothing under lease_all.
  const base::Clock::MonoTime old_start = clock_.MonoNow();
  // The lease counted from old_start now ends at the present moment, so the plan below is late on
  // arrival.
  Advance(milliseconds(cluster::kLeaseMillis));
  ASSERT_TRUE(
      WorkerTestPeer::Apply(*worker_, old_start,
                            PlanOf({Shared(push, 1), Leased(poll, 2, 1)}, true))
          .ok());
  // Under lease_all the shared flow goes as well, not only the exclusive one.
  EXPECT_TRUE(Reported().active.empty());
  // Epoch 1 is used up, which is why the next plan has to offer epoch 2.
  EXPECT_EQ(Reported().released.at("c"), 1u);

  // A draining plan stops everything but still installs cached versions
  // and executes commands.
  ApplyNow(PlanOf({Shared(push, 1), Leased(poll, 2, 2)}));
  ASSERT_EQ(Reported().active.size(), 2u);
  // Epoch 3 is new and would be accepted otherwise, so the draining flag alone is what stops the
  // flow.
  cluster::Plan drain = PlanOf({Shared(push, 1), Leased(poll, 2, 3)});
  drain.draining = true;
  // This flow is not among the assignments, so it goes through the cached path and is installed
  // without being started.
  drain.cached_versions = {Shared(PushFlow("old"), 9)};
  drain.commands = {{.id = "cmd", .kind = "nonsense"}};
  ApplyNow(drain);
  const cluster::Report r = Reported();
  EXPECT_TRUE(r.active.empty());
  EXPECT_FALSE(r.ready);
  EXPECT_FALSE(worker_->Ready());
  EXPECT_EQ(r.installed.at("old"), 9);
  EXPECT_EQ(r.results.at("cmd").error, "不支持的 Worker 命令");
  EXPECT_EQ(worker_->Admit("p").message(), "Worker 未接受该任务的新输入");
  // Stopped flows are disabled, so a restart does not resume them.
  EXPECT_FALSE(store_->Flow("p").value().enabled);
}

// A failed start leaves an error and the attempted version in the report until the manager raises
// the recheck number.
TEST_F(WorkerTest, FailedStartIsReportedUntilANewRecheck) {
  model::Flow broken = PushFlow("b");
  // The script does not compile, so the start ends before anything is installed.
  broken.pipelines = std::map<std::string, std::string>{{"logging", "if {"}};
  cluster::Plan plan = PlanOf({Shared(broken, 4)});
  ApplyNow(plan);
  cluster::Report r = Reported();
  EXPECT_EQ(r.errors.at("b"), "配置安装或 Source 启动失败，请检查节点环境");
  // The version is reported as attempted, so the manager can tell which one failed.
  EXPECT_EQ(r.attempted.at("b"), 4);
  EXPECT_TRUE(r.active.empty());
  EXPECT_EQ(worker_->Admit("b").message(), "Worker 未接受该任务的新输入");

  // Raising recheck from 0 to 1 clears both maps. The assignment is removed as well, because
  // another failed start would fill them again at once.
  plan.recheck = 1;
  plan.assignments.clear();
  ApplyNow(plan);
  r = Reported();
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.attempted.empty());
  EXPECT_EQ(r.recheck, 1u);
}

// The manager id is checked before any state is touched, so a refused plan neither starts a flow
// nor makes the worker ready.
TEST_F(WorkerTest, ForeignManagerChangesNothing) {
  cluster::Plan plan = PlanOf({Shared(PushFlow("p"), 1)});
  plan.manager_id = "someone-else";
  EXPECT_EQ(WorkerTestPeer::Apply(*worker_, clock_.MonoNow(), plan).message(),
            "管理服务身份不匹配");
  EXPECT_FALSE(worker_->Ready());
  EXPECT_TRUE(Reported().active.empty());
}

// Follows the count of open HTTP requests, which must return to 0 before a draining worker can
// report itself drained.
TEST_F(WorkerTest, HttpInputsAreCountedWhileTheSourceRuns) {
  const model::Flow push = PushFlow("p");
  ApplyNow(PlanOf({Shared(push, 2)}));
  // Version 2 is running, so a request made for version 1 is turned away.
  EXPECT_EQ(worker_->BeginHTTP("p", 1).error().message(),
            "接入配置已切换或任务已停止");
  base::Result<HttpInput> a = worker_->BeginHTTP("p", 2);
  // Inputs are counted one by one, so two open requests for the same flow make 2.
  base::Result<HttpInput> b = worker_->BeginHTTP("p", 2);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(worker_->InflightInputs(), 2);
  a->release();
  // The count must drop from 2 to 1 and not to 0, or the request still open in b would be
  // forgotten.
  a->release();  // a second call is harmless
  EXPECT_EQ(worker_->InflightInputs(), 1);
  b->release();
  EXPECT_EQ(worker_->InflightInputs(), 0);

  // A cancelled source admits no request.
  (void)worker_->Sources().Cancel("p");
  // The flow is still active in the worker and only its source is cancelled, hence a different
  // refusal than for a stopped flow. The refused request must not stay in the count.
  EXPECT_EQ(worker_->BeginHTTP("p", 2).error().message(), "Source 未就绪");
  EXPECT_EQ(worker_->InflightInputs(), 0);
}

// Fixes the values a fresh worker reports. It is healthy from the start, but not ready, because no
// plan has been applied yet.
TEST_F(WorkerTest, ReportFields) {
  const cluster::Report first = Reported();
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.protocol, 2);
  EXPECT_EQ(first.version, "0.1.4");
  EXPECT_EQ(first.hostname, "test-host");
  EXPECT_EQ(first.instance.size(), 48u);
  EXPECT_TRUE(first.healthy);
  EXPECT_FALSE(first.ready);
  EXPECT_FALSE(first.stopped);
  EXPECT_EQ(first.queue_limit, int64_t{1} << 30);
  const std::string text = MarshalJson(first).value();
  // Empty results are left out of the JSON, while empty cursors are still written as an empty
  // object.
  EXPECT_EQ(text.find("\"results\""), std::string::npos);
  EXPECT_NE(text.find("\"cursors\":{}"), std::string::npos);
  EXPECT_EQ(Reported().sequence, 2u);
}

// A draining worker counts as drained only when its queue holds neither pending nor failed items.
TEST_F(WorkerTest, DrainedOnlyWithoutBacklog) {
  const model::Flow push = PushFlow("p");
  ApplyNow(PlanOf({Shared(push, 1)}));
  model::Batch batch;
  batch.format = "json";
  batch.data = "{}";
  // Queued directly in the store, so data is waiting when the drain begins.
  ASSERT_TRUE(store_->Enqueue(base::Context(), "p", 1, 1 << 20, batch).ok());
  cluster::Plan drain = PlanOf({});
  // The plan lists no flows, so the worker stops everything and only the queued item can hold back
  // drained.
  drain.draining = true;
  ApplyNow(drain);
  EXPECT_FALSE(Reported().drained);
  base::Result<cluster::Node> node = worker_->MetricsNode();
  ASSERT_TRUE(node.ok());
  EXPECT_FALSE(node->report.drained);
  EXPECT_TRUE(node->draining);
  EXPECT_EQ(Reported().sequence, 2u);  // the snapshot counts no report

  model::Item item;
  ASSERT_TRUE(store_->Next("p", &item).ok());
  // Turns the pending item into a failed one; the backlog changes its kind but does not go away.
  ASSERT_TRUE(store_->Retry(item, "bad", milliseconds(0), true).ok());
  EXPECT_FALSE(Reported().drained);  // a failed item still holds data
  // With the last item deleted, pending and failed are both 0 and drained turns true.
  ASSERT_TRUE(store_->DeleteFailure(item.id).ok());
  EXPECT_TRUE(Reported().drained);
}

}  // namespace
}  // namespace quorvane::worker

namespace quorvane::worker {
namespace {

using std::chrono::milliseconds;

// A failed item of flow "p" under version 1.
int64_t FailedItem(store::Store& s) {
  // The flow has to be installed under version 1 before the item can be queued under it.
  EXPECT_TRUE(s.Install(1, TestVersion(PushFlow("p"), 1), true).ok());
  model::Batch batch;
  batch.format = "json";
  batch.data = "{}";
  EXPECT_TRUE(s.Enqueue(base::Context(), "p", 1, 1 << 20, batch).ok());
  model::Item item;
  EXPECT_TRUE(s.Next("p", &item).ok());
  // The last argument gives up on the item, so it is counted as failed and does not wait for
  // another try.
  EXPECT_TRUE(s.Retry(item, "down", milliseconds(0), true).ok());
  return item.id;
}

// The same command arrives before and after a restart. The stored record has to answer the second
// delivery, because results_ is lost with the old worker.
TEST_F(WorkerTest, ReplayDeliveredTwiceAcrossARestartReplaysOnce) {
  const int64_t id = FailedItem(*store_);
  cluster::Plan plan = PlanOf({});
  plan.commands = {{.id = "r1", .kind = "replay", .item_id = id}};
  ApplyNow(plan);
  cluster::Result first = Reported().results.at("r1");
  EXPECT_TRUE(first.done);
  EXPECT_EQ(first.error, "");
  // The replay took the item out of the failed ones.
  EXPECT_EQ(store_->FlowStats("p").value().failed, 0);

  // The replayed item fails again; a second replay would bring it back.
  model::Item item;
  ASSERT_TRUE(store_->Next("p", &item).ok());
  // Failing again makes a second replay visible: it would bring the failed count from 1 back to 0.
  ASSERT_TRUE(store_->Retry(item, "down", milliseconds(0), true).ok());
  Restart();
  ApplyNow(plan);
  // The whole result is compared, so the answer read back from the store must equal the first one.
  EXPECT_EQ(Reported().results.at("r1"), first);
  EXPECT_EQ(store_->FlowStats("p").value().failed, 1);

  // Acknowledged results leave the report; the record stays.
  cluster::Plan ack = PlanOf({});
  // The acknowledgement removes the result from memory only. The stored record goes on answering
  // if the command comes again.
  ack.ack_results = std::vector<std::string>{"r1"};
  ApplyNow(ack);
  EXPECT_TRUE(Reported().results.empty());
  EXPECT_TRUE(store_->Setting("worker-command:r1").ok());
}

// Runs each kind of command in one plan and then checks which of them left a record in the store.
TEST_F(WorkerTest, ReadCommandsAndUnknownKinds) {
  const int64_t id = FailedItem(*store_);
  cluster::Plan plan = PlanOf({});
  // Commands run in the order listed. Both samples and the failure list come before the delete, so
  // they still find the item; id + 100 names an item that does not exist.
  plan.commands = {{.id = "s1", .kind = "sample", .item_id = id + 100},
                   {.id = "s2", .kind = "sample", .item_id = id},
                   {.id = "f1", .kind = "failures"},
                   {.id = "d1", .kind = "delete", .item_id = id},
                   {.id = "x1", .kind = "reboot"}};
  ApplyNow(plan);
  const std::map<std::string, cluster::Result> r = Reported().results;
  ASSERT_EQ(r.at("s1").items.size(), 1u);
  EXPECT_EQ(r.at("s1").items[0], model::Item());
  EXPECT_NE(r.at("s1").error, "");
  ASSERT_EQ(r.at("s2").items.size(), 1u);
  EXPECT_EQ(r.at("s2").items[0].id, id);
  ASSERT_EQ(r.at("f1").items.size(), 1u);
  // The store does not know which worker it belongs to, so the id is filled in on the way out.
  EXPECT_EQ(r.at("f1").items[0].worker_id, "worker-1");
  EXPECT_EQ(r.at("d1").error, "");
  EXPECT_EQ(store_->FlowStats("p").value().failed, 0);
  EXPECT_EQ(r.at("x1").error, "不支持的 Worker 命令");
  // Only the writes are recorded.
  EXPECT_FALSE(store_->Setting("worker-command:s2").ok());
  EXPECT_FALSE(store_->Setting("worker-command:f1").ok());
  EXPECT_TRUE(store_->Setting("worker-command:x1").ok());
}

// At most four diagnoses run at a time. A fifth is refused as busy, a late one as expired, and a
// repeated delivery starts nothing.
TEST_F(WorkerTest, DiagnosticsRunInFourPlaces) {
  std::atomic<bool> release{false};
  std::atomic<int> running{0};
  std::atomic<int64_t> longest_ms{0};
  diagnose_ = [&](const base::Context& ctx, const base::json::Value& request,
                  const SampleFunc& sample) {
    // Never counted down, so it gives the number of diagnoses ever started and not just those in
    // progress.
    ++running;
    const auto left = *ctx.Deadline() - std::chrono::steady_clock::now();
    longest_ms = std::chrono::duration_cast<milliseconds>(left).count();
    // The sampler refuses a flow this worker does not run.
    model::Source s;
    EXPECT_EQ(sample(ctx, "nope", s).error().message(),
              "Worker 未接受该任务的新输入");
    // Keeps its slot until the test lets go. The context check ends the loop even if the test
    // never does.
    while (!release && !ctx.Done())
      std::this_thread::sleep_for(milliseconds(2));
    base::json::Value report = base::json::Value::MakeObject();
    report.Set("echo", request);
    return report;
  };
  StartWorker();
  const int64_t now = base::UnixMillis(clock_.WallNow());
  base::json::Value request = base::json::Value::MakeObject();
  request.Set("flow_id", base::json::Value(std::string("f")));
  cluster::Plan plan = PlanOf({});
  // Five commands meet four slots: g0 to g3 start and g4 is refused. Their deadlines lie 20000 ms
  // ahead, so the 8000 ms checked below must come from the worker's own limit.
  for (int i = 0; i < 5; ++i) {
    plan.commands.push_back({.id = "g" + std::to_string(i),
                             .kind = "diagnostic",
                             .diagnostic = request,
                             .deadline = now + 20000});
  }
  // A deadline equal to now is already over. It is checked before the slots, so this command is
  // called expired although none is free.
  plan.commands.push_back({.id = "late",
                           .kind = "diagnostic",
                           .diagnostic = request,
                           .deadline = now});
  ApplyNow(plan);
  cluster::Report r = Reported();
  // Refusals are recorded while the plan is applied, so they can be read without waiting.
  EXPECT_EQ(r.results.at("g4").error, "Worker 诊断繁忙，请稍后重试");
  EXPECT_EQ(r.results.at("late").error, "诊断请求已过期");
  EXPECT_EQ(r.results.count("g0"), 0u);
  ASSERT_TRUE(WaitFor([&] { return running == 4; }));
  EXPECT_LE(longest_ms.load(), 8000);
  // Delivered again while running: nothing new starts.
  ApplyNow(plan);
  release = true;
  ASSERT_TRUE(WaitFor([&] {
    const cluster::Report now = Reported();
    for (int i = 0; i < 4; ++i) {
      if (now.results.count("g" + std::to_string(i)) == 0) return false;
    }
    return true;
  }));
  r = Reported();
  for (int i = 0; i < 4; ++i) {
    const cluster::Result& done = r.results.at("g" + std::to_string(i));
    EXPECT_EQ(done.error, "");
    // The worker added its id to the object the callback returned, and the echoed request beside
    // it is unchanged.
    EXPECT_EQ(done.diagnostic.Find("worker_id")->string_value(), "worker-1");
    EXPECT_EQ(*done.diagnostic.Find("echo"), request);
  }
  // Still 4 after the second delivery, so neither the running commands nor the refused ones were
  // started again.
  EXPECT_EQ(running.load(), 4);
}

// Runs the real sync loop on a thread and cancels it. The last report must come after the sources
// are closed and must say that the worker has stopped.
TEST_F(WorkerTest, ShutdownSendsAFinalStoppedReport) {
  base::Mutex mu;
  std::vector<cluster::Report> reports;
  const model::Flow push = PushFlow("p");
  cluster::SyncFunc sync =
      [&](const base::Context&, const cluster::Identity& id,
          const cluster::Report& report) -> base::Result<cluster::Plan> {
    EXPECT_EQ(id.id, "worker-1");
    base::MutexLock l(&mu);
    // Reports arrive on the loop's thread, so the list is guarded by mu.
    reports.push_back(report);
    return PlanOf({Shared(push, 1)});
  };
  std::pair<base::Context, base::CancelFunc> run =
      base::WithCancel(base::Context());
  const base::Context ctx = run.first;
  std::thread loop([this, ctx, &sync] { worker_->Run(ctx, sync); });
  // Waits until a plan has been applied, so that the shutdown has a running flow to stop.
  EXPECT_TRUE(WaitFor([&] { return worker_->Admit("p").ok(); }));
  run.second();
  loop.join();
  EXPECT_EQ(worker_->Admit("p").message(), "Worker 未接受该任务的新输入");
  EXPECT_FALSE(worker_->Ready());
  base::MutexLock l(&mu);
  // At least the first regular report and the final one; how many came between depends on timing.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_FALSE(reports.front().stopped);
  const cluster::Report& last = reports.back();
  EXPECT_TRUE(last.stopped);
  EXPECT_FALSE(last.ready);
  // The sources were closed before the final report.
  EXPECT_EQ(last.sources.at("p").status, "stopped");
}

// Admission runs under the store's lock while plans start and stop flows,
// leases expire and reports read the store: none of it may wait on another.
TEST_F(WorkerTest, LockOrderUnderLoad) {
  // The test has few checks of its own, since a wrong lock order would show up as a hang.
  const model::Flow poll = CursorFlow("c");
  const model::Flow push = PushFlow("p");
  const std::string key = source::CursorKey(poll);
  // The source emits without a pause, so admission is nearly always in progress while plans are
  // being applied.
  sources_.SetBody([key](source::Adapter& a, const base::Context& ctx) {
    int n = 0;
    while (!ctx.Done()) {
      model::Batch b;
      b.format = "json";
      b.data = "{}";
      b.cursor_key = key;
      b.next_cursor = "n" + std::to_string(++n);
      (void)a.emit(ctx, std::move(b));  // refusals are expected
      std::this_thread::yield();
    }
    return ctx.Err();
  });
  std::atomic<bool> stop{false};
  // A second thread opens and closes HTTP inputs and asks for admission and readiness at the same
  // time.
  std::thread ingest([&] {
    while (!stop) {
      base::Result<HttpInput> in = worker_->BeginHTTP("p", 2);
      if (in.ok()) in->release();
      (void)worker_->Admit("c");
      (void)worker_->Ready();
    }
  });
  // Each round raises the epoch, so the exclusive flow is stopped and started again every time.
  // Every third plan is under lease_all and every fourth round reaches the lease end; both meet in
  // round 12, where the shared flow expires as well.
  for (uint64_t epoch = 1; epoch <= 40; ++epoch) {
    ApplyNow(PlanOf({Leased(poll, 1, epoch), Shared(push, 2)}, epoch % 3 == 0));
    WorkerTestPeer::Expire(*worker_);
    (void)Reported();
    (void)worker_->MetricsNode();
    if (epoch % 4 == 0) Advance(milliseconds(cluster::kLeaseMillis));
    // Called again after the clock may have moved, so that expiry also meets a source that has
    // only just started.
    WorkerTestPeer::Expire(*worker_);
  }
  stop = true;
  ingest.join();
  // The ingest thread has been joined and it released each input it was granted, so none may be
  // left in the count.
  EXPECT_EQ(worker_->InflightInputs(), 0);
}

}  // namespace
}  // namespace quorvane::worker
