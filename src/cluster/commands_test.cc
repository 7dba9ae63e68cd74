/*
 * Tests a command's way from queue to answer, with the management call on its own thread and the
 * test thread playing the worker under a fake clock. A test waits until the caller sleeps in its
 * poll loop, syncs the worker to fetch the command, puts a result in the next report, then
 * advances the clock so that the caller looks again. That order matters: a sync before the caller
 * sleeps may find no command, and without the advance the caller keeps sleeping. Further tests
 * cover restarts, refused writes and the cache of published versions, seen through the same syncs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/cluster/manager_test_util.h"
#include "src/store/errors.h"

namespace quorvane::cluster {
namespace {

// One management request waiting for a command's result on its own thread.
class Waiter {
 public:
  template <typename Call>
  explicit Waiter(Call call)
      : thread_([this, call] { err_ = call(&result_); }) {}
  // Covers a test that leaves early: destroying a std::thread that is still joinable would
  // terminate the program.
  ~Waiter() {
    if (thread_.joinable()) thread_.join();
  }
  // Joins, then the outcome.
  base::Error Wait() {
    // Call this once only, since joining a thread a second time throws.
    thread_.join();
    return err_;
  }
  // Read this only after Wait(); until then the thread may still be writing the result.
  const cluster::Result& result() const { return result_; }

 private:
  // err_ and result_ must stay declared before thread_: members are built in declaration order,
  // and the thread writes to both as soon as it starts.
  base::Error err_;
  cluster::Result result_;
  std::thread thread_;
};

// Starts each test with "w1" joined and synced once, because a node that has never synced is
// refused as offline.
class CommandTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    w_ = Joined("w1");
    MustSync(w_);
  }

  // A waiting "replay" of item 7 on `node`, under `ctx`.
  std::unique_ptr<Waiter> Replay(const base::Context& ctx,
                                 std::string node = "w1") {
    // Held by pointer because the thread keeps the Waiter's address, so the object must not move.
    auto waiter = std::make_unique<Waiter>([this, ctx, node](Result* r) {
      return manager_->Command(ctx, node, "replay", 7, r);
    });
    return waiter;
  }

  // Lets the waiters look for their results once.
  void Tick() { clock_.Advance(kCommandPoll); }

  FakeWorker w_;
};

TEST_F(CommandTest, OnlyANodeSeenAtMostFifteenSecondsAgoTakesCommands) {
  // The age is now exactly kOnlineMillis. RunCommand refuses only a greater age, so the node still
  // counts as online.
  Advance(kOnlineMillis);
  {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    auto waiter = Replay(ctx);
    // A sleeping caller has already queued and stored its command, so the state can be read
    // without a race.
    clock_.WaitForSleepers(1);
    const State stored = Stored();
    ASSERT_EQ(stored.commands.at("w1").size(), 1u) << "seen 15000 ms ago";
    const Command& queued = stored.commands.at("w1").begin()->second;
    EXPECT_EQ(queued.kind, "replay");
    EXPECT_EQ(queued.item_id, 7);
    EXPECT_EQ(queued.id.size(), 48u);
    // No worker answers in this block, so cancelling is what ends the wait.
    cancel();
    EXPECT_TRUE(waiter->Wait().Is(base::ErrCanceled));
  }
  FakeWorker stopped = Joined("stopped");
  stopped.report.stopped = true;
  MustSync(stopped);
  FakeWorker removed = Joined("removed");
  MustSync(removed);
  ASSERT_TRUE(manager_->Remove("removed", true).ok());
  Joined("never-synced");
  // Syncing "w1" again restarts its age, which the next line brings to 15001 ms, one past the
  // limit.
  MustSync(w_);
  Advance(kOnlineMillis + 1);
  struct Case {
    const char* label;
    const char* node;
  };
  const Case cases[] = {
      {"seen 15001 ms ago", "w1"}, {"its last report said stopped", "stopped"},
      {"removed", "removed"},      {"never synced", "never-synced"},
      {"unknown", "w9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts with done set, so the comparison below shows that RunCommand clears the result even
    // when it refuses.
    Result result{.done = true};
    // Runs on the test thread because a refused command returns before the poll loop.
    base::Error err = manager_->Command(base::Context::Background(), c.node,
                                        "delete", 1, &result);
    EXPECT_EQ(err.message(), "Worker 离线，无法操作本地记录");
    EXPECT_EQ(result, Result());
  }
  // This includes the canceled replay: its withdrawal changed only the memory and reached the
  // store with a later write of the state.
  EXPECT_TRUE(Stored().commands.empty());
}

TEST_F(CommandTest, TheWorkersResultIsTheAnswer) {
  struct Case {
    const char* label;
    Result answer;
    const char* error;  // nullptr: none
  };
  const Case cases[] = {
      {"done", Result{.items = {model::Item{.id = 7}}, .done = true}, nullptr},
      {"failed", Result{.error = "记录不存在", .done = true}, "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto waiter = Replay(base::Context::Background());
    clock_.WaitForSleepers(1);
    const Plan plan = MustSync(w_);
    ASSERT_EQ(plan.commands.size(), 1u);
    const std::string id = plan.commands[0].id;
    w_.report.results[id] = c.answer;
    // This sync delivers the answer: the manager drops the command from the queue and keeps the
    // result for the waiter.
    const Plan answered = MustSync(w_);
    // Otherwise the next case would report this id again, and its acknowledgements could hold more
    // than the one id expected.
    w_.report.results.clear();
    EXPECT_EQ(answered.ack_results, std::vector<std::string>{id});
    EXPECT_TRUE(answered.commands.empty()) << "answered, so not sent again";
    // The waiter is still in its first sleep, so the result must be in place before this tick; a
    // waiter that finds none goes back to sleep.
    Tick();
    base::Error err = waiter->Wait();
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    // A failed command fills the result as well as the returned error.
    EXPECT_EQ(waiter->result(), c.answer);
    EXPECT_TRUE(Stored().commands.empty());
  }
}

TEST_F(CommandTest, ACallerThatStopsWaitingWithdrawsItsCommand) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(),
                                         std::chrono::seconds(1), clock_);
  auto waiter = Replay(ctx);
  clock_.WaitForSleepers(1);
  const Plan plan = MustSync(w_);
  ASSERT_EQ(plan.commands.size(), 1u);
  const std::string id = plan.commands[0].id;
  // Reaches the one-second deadline of the fake clock, so the caller's sleep fails and RunCommand
  // forgets the command.
  Advance(1000);
  // Joining first makes sure the withdrawal has happened before the worker syncs again.
  base::Error err = waiter->Wait();
  EXPECT_TRUE(err.Is(base::ErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(waiter->result(), Result());
  EXPECT_TRUE(MustSync(w_).commands.empty());

  // The late result is acknowledged and dropped.
  w_.report.results[id] = Result{.done = true};
  const Plan late = MustSync(w_);
  EXPECT_EQ(late.ack_results, std::vector<std::string>{id});
  EXPECT_TRUE(Stored().commands.empty());
  cancel();
}

TEST_F(CommandTest, CommandsToOneNodeAreIndependent) {
  auto first = Replay(base::Context::Background());
  auto second = Replay(base::Context::Background());
  // Waits for both callers, so that the next sync finds two commands.
  clock_.WaitForSleepers(2);
  // A draining node still gets its commands.
  ASSERT_TRUE(manager_->Drain("w1").ok());
  const Plan plan = MustSync(w_);
  ASSERT_EQ(plan.commands.size(), 2u);
  EXPECT_NE(plan.commands[0].id, plan.commands[1].id);
  w_.report.results[plan.commands[0].id] = Result{.error = "a", .done = true};
  w_.report.results[plan.commands[1].id] = Result{.error = "b", .done = true};
  MustSync(w_);
  Tick();
  const std::string first_error = first->Wait().message();
  // Thread timing and random ids decide which caller gets "a", so the errors are compared as a
  // sorted set.
  std::vector<std::string> errors = {first_error, second->Wait().message()};
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{"a", "b"}));
  // Ties the stored result to the error the same caller received, which would fail if the two
  // answers were mixed up.
  EXPECT_EQ(first->result().error, first_error);
}

TEST_F(CommandTest, ADiagnosticCarriesItsRequestAndTheCallersDeadline) {
  // Named, not bound: lambdas cannot capture structured bindings in clang.
  std::pair<base::Context, base::CancelFunc> timeout = base::WithTimeout(
      base::Context::Background(), std::chrono::seconds(25), clock_);
  const base::Context ctx = timeout.first;
  base::json::Value request = base::json::Value::MakeObject();
  request.Set("kind", base::json::Value("source"));
  // The fake clock has not moved since the timeout was made, so the 25 s left on the monotonic
  // clock must arrive as exactly wall time plus 25000 ms.
  const int64_t deadline = Now() + 25000;
  // Declared after ctx and request, which the lambda holds by reference, so the thread is joined
  // before they are destroyed.
  Waiter waiter(
      [&](Result* r) { return manager_->Diagnose(ctx, "w1", request, r); });
  clock_.WaitForSleepers(1);
  const Plan plan = MustSync(w_);
  ASSERT_EQ(plan.commands.size(), 1u);
  const Command& c = plan.commands[0];
  EXPECT_EQ(c.kind, "diagnostic");
  // Diagnose sets no item, so the default stays.
  EXPECT_EQ(c.item_id, 0);
  EXPECT_EQ(c.deadline, deadline);
  EXPECT_EQ(c.diagnostic, request);
  base::json::Value report = base::json::Value::MakeObject();
  report.Set("state", base::json::Value("ok"));
  w_.report.results[c.id] = Result{.diagnostic = report, .done = true};
  MustSync(w_);
  Tick();
  EXPECT_TRUE(waiter.Wait().ok());
  EXPECT_EQ(waiter.result().diagnostic, report);
  timeout.second();
}

TEST_F(CommandTest, AQueuedCommandOutlivesARestartButNotItsResult) {
  State state = Stored();
  // Written straight into the stored state, as if queued by an earlier run, so that no caller is
  // registered as waiting for it.
  state.commands["w1"]["c1"] =
      Command{.id = "c1", .kind = "delete", .item_id = 3};
  base::Result<std::string> text = MarshalJson(state);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(store_->SetSetting(kStateKey, *text).ok());
  Restart();
  Plan plan = MustSync(w_);
  ASSERT_EQ(plan.commands.size(), 1u) << "sent again after the restart";
  EXPECT_EQ(plan.commands[0].id, "c1");
  // Nobody waits for it: the result is acknowledged and not kept.
  w_.report.results["c1"] = Result{.done = true};
  plan = MustSync(w_);
  EXPECT_EQ(plan.ack_results, std::vector<std::string>{"c1"});
  EXPECT_TRUE(plan.commands.empty());
  EXPECT_TRUE(Stored().commands.empty());
}

TEST_F(CommandTest, ACommandTheStoreRefusesIsNotQueued) {
  FailNextWrite();
  Result result;
  // Needs no second thread: RunCommand undoes the insertion and returns as soon as the write
  // fails.
  base::Error err = manager_->Command(base::Context::Background(), "w1",
                                      "delete", 1, &result);
  EXPECT_FALSE(err.ok());
  Restart();
  EXPECT_TRUE(Stored().commands.empty());
  EXPECT_TRUE(MustSync(w_).commands.empty());
}

TEST_F(CommandTest, TaskIsEmptyForAFlowWithoutOne) {
  Publish(SharedFlow("f1"));
  MustSync(w_);
  // A published flow without a task and an unknown flow look the same to the caller: both give a
  // default Task.
  EXPECT_EQ(manager_->Task("f1"), cluster::Task());
  EXPECT_EQ(manager_->Task("nothing"), cluster::Task());
}

TEST_F(CommandTest, TheVersionCacheFollowsTheActiveVersions) {
  const int64_t v1 = Publish(SharedFlow("f1"));
  Plan plan = MustSync(w_);
  ASSERT_NE(FindAssignment(plan.assignments, "f1"), nullptr);
  EXPECT_EQ(FindAssignment(plan.assignments, "f1")->version_id, v1);
  // The new revision differs from the cached one, so ConfigsLocked must load the version again at
  // the next sync.
  const int64_t v2 = Publish(SharedFlow("f1"));
  plan = MustSync(w_);
  // Points into plan, so it is valid only until plan is assigned again.
  const Assignment* a = FindAssignment(plan.assignments, "f1");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->version_id, v2);
  EXPECT_EQ(a->version.flow.revision, v2);

  // A draft that was never published is never loaded.
  model::Flow draft = SharedFlow("f2");
  ASSERT_TRUE(store_->SaveDraft(draft).ok());
  // The plan is a temporary that dies with this statement, so the pointer is only compared, never
  // followed.
  EXPECT_EQ(FindAssignment(MustSync(w_).assignments, "f2"), nullptr);

  // A deleted flow is gone at the next sync.
  ASSERT_TRUE(store_->Enable("f1", false).ok());
  ASSERT_TRUE(store_->DeleteFlow("f1").ok());
  // The worker still claims to have the flow installed, which must not bring it back into the
  // plan.
  w_.report.installed["f1"] = v1;
  plan = MustSync(w_);
  EXPECT_TRUE(plan.assignments.empty());
  EXPECT_FALSE(plan.cached_versions.has_value());
}

}  // namespace
}  // namespace quorvane::cluster
