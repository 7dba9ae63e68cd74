#pragma once

// The worker runtime of a process that runs the data path: the local
// worker of a server, or the only worker of a worker process. It owns the
// delivery engine and the source manager over the worker's store, keeps the
// worker's identity, reports to the manager every 5 seconds and applies the
// plan it gets back, enforces the plan's leases on its own between syncs,
// answers for every flow whether new input may be admitted now, and carries
// out the manager's commands.
//
// Operations by concern:
//   worker.cc           identity, construction, admission (Admit, Flow,
//                       BeginHTTP, Ready), MetricsNode, the control loop
//   worker_apply.cc     plan application, ending an execution, the lease
//                       expiry check, the report
//   worker_commands.cc  commands of a plan and diagnostics
//
// Time: lease ends are instants of the injected clock's monotonic time,
// measured from the reading taken when the control cycle began; an end
// equal to now has expired.
//
// Threads: Run owns the engine's scan loop, the lease-expiry task and the
// control loop on its caller's thread; the worker owns the waiters started
// by the expiry check and the diagnostic tasks, and joins them before it is
// destroyed.
//
// Locks: `ops_` serialises plan applications; `mu_` guards the state below
// it and is held only for short sections. Order: the store's lock, then
// `mu_`, then the source manager's lock. The store runs Admit (as the
// enqueue guard) under its own lock, so nothing calls the store, waits for
// a source or starts one while holding `mu_`; under `mu_` only the source
// manager's Cancel, Context and States are called.
//
// Thread-safety: every public method is safe from any thread; Run is called
// once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/base/thread_annotations.h"
#include "src/cluster/http.h"
#include "src/cluster/types.h"
#include "src/engine/engine.h"
#include "src/model/model.h"
#include "src/source/manager.h"

namespace quorvane::store {
class Configuration;
class Counters;
class Queue;
class Store;
}  // namespace quorvane::store

namespace quorvane::worker {

// The release of the program, sent in every report.
inline constexpr std::string_view kProductVersion = "0.1.4";
// The store setting that holds the worker's identity.
inline constexpr std::string_view kIdentityKey = "worker-identity";
// Prefix of the store settings that record executed commands.
inline constexpr std::string_view kCommandKeyPrefix = "worker-command:";

inline constexpr std::chrono::seconds kSyncInterval{5};
inline constexpr std::chrono::milliseconds kExpiryInterval{100};
inline constexpr std::chrono::seconds kSyncTimeout{4};
inline constexpr std::chrono::seconds kPrepareTimeout{3};
inline constexpr std::chrono::seconds kDiagnosticLimit{8};
inline constexpr size_t kDiagnosticSlots = 4;

inline constexpr base::ErrorSentinel ErrNotAccepted{
    "Worker 未接受该任务的新输入"};
inline constexpr base::ErrorSentinel ErrLeaseExpired{"采集任务租约已过期"};
inline constexpr base::ErrorSentinel ErrInputSwitched{
    "接入配置已切换或任务已停止"};
inline constexpr base::ErrorSentinel ErrSourceNotReady{"Source 未就绪"};
inline constexpr base::ErrorSentinel ErrForeignManager{"管理服务身份不匹配"};
inline constexpr base::ErrorSentinel ErrSourceDiffers{
    "运行来源与诊断配置不同，请先发布配置"};

// Texts a report carries in `errors`.
inline constexpr std::string_view kInstallFailed = "配置持久化失败";
inline constexpr std::string_view kStartFailed =
    "配置安装或 Source 启动失败，请检查节点环境";

// The next batch that the source running for a flow accepts, when it is
// the given source.
using SampleFunc = std::function<base::Result<model::Batch>(
    const base::Context&, std::string_view flow_id, const model::Source&)>;

// Runs one diagnostic request (a JSON object) within the context and
// answers its report (a JSON object); `sample` reads from this worker's
// running sources.
using DiagnosticRun = std::function<base::json::Value(
    const base::Context&, const base::json::Value& request,
    const SampleFunc& sample)>;

struct WorkerOptions {
  // Lease ends, report times and the loop's ticks; the system clock when
  // null. Must outlive the worker.
  const base::Clock* clock = nullptr;
  // What the sources need from outside; must outlive the worker.
  const source::Platform* platform = nullptr;
  // The source manager's run of an adapter; Adapter::Run when empty.
  std::function<base::Error(source::Adapter&, const base::Context&)> run_source;
  // The engine's options (its clock defaults to `clock`).
  engine::Options engine{};
  // The diagnostic run; without one every diagnostic answers
  // ErrNoDiagnostics.
  DiagnosticRun diagnose;
  // The limit of each sync call (tests under load give more).
  std::chrono::milliseconds sync_timeout = kSyncTimeout;
  // The machine's host name; gethostname when empty.
  std::function<std::string()> hostname;
};

inline constexpr base::ErrorSentinel ErrNoDiagnostics{"Worker 未启用诊断"};

// The stored identity, or on first use a new one (a new random ID, no
// manager, no credential), saved before it is returned.
base::Result<cluster::Identity> LoadIdentity(store::Configuration* store);
// Stores the identity under kIdentityKey in one durable write.
base::Error SaveIdentity(store::Configuration* store,
                         const cluster::Identity& identity);

// Whether two sources encode to the same JSON (type and configuration,
// keys sorted).
bool SameSource(const model::Source& a, const model::Source& b);

// One admitted HTTP ingest request: the running source's context (it ends
// when the source stops) and the release the caller must call exactly once
// when the request is finished.
struct HttpInput {
  base::Context ctx;
  std::function<void()> release;
};

class Worker {
 public:
  // Builds the worker over its store: the engine and the source manager
  // (runners are children of `ctx`), a new instance ID, and the installed
  // versions seeded from the store's flows. Starts nothing.
  // REQUIRES: `store` outlives the worker.
  Worker(base::Context ctx, store::Store* store, cluster::Identity identity,
         std::string name, WorkerOptions options = {});
  // Cancels and joins the waiters and diagnostic tasks, and stops every
  // source.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Nil when new input for the flow may be accepted now: the last applied
  // plan runs the flow, the worker is not draining and, for a leased
  // execution, its lease has not ended. The source manager's guard; the
  // store calls it with its own lock held.
  base::Error Admit(std::string_view flow_id) QV_EXCLUDES(mu_);
  // The flow the worker runs for `flow_id` (its revision the assignment's
  // version, enabled), under the checks of Admit.
  base::Result<model::Flow> Flow(std::string_view flow_id) QV_EXCLUDES(mu_);
  // Opens one HTTP ingest request for the flow in the version the caller
  // resolved through Flow.
  base::Result<HttpInput> BeginHTTP(std::string_view flow_id,
                                    int64_t version_id) QV_EXCLUDES(mu_);
  int64_t InflightInputs() const { return inputs_.load(); }
  // Ingest readiness of the whole worker.
  bool Ready() QV_EXCLUDES(mu_);
  // This worker as a node record for its own metrics endpoint.
  base::Result<cluster::Node> MetricsNode() QV_EXCLUDES(mu_);

  // The control loop: the engine, the lease-expiry task and a control cycle
  // at once and every 5 seconds, until `ctx` ends; then refuses all input,
  // stops every source, sends a final report marked stopped and waits for
  // the engine. Called once.
  void Run(const base::Context& ctx, const cluster::SyncFunc& sync)
      QV_EXCLUDES(ops_, mu_);
  // Returns once the control loop's first cycle has ended (its sync
  // answered or failed) or `limit` has passed, whichever comes first. Lets
  // the process open its ingest listener on a worker that already runs the
  // plan, so the first push after a start is not refused for want of one.
  void WaitFirstCycle(std::chrono::nanoseconds limit) QV_EXCLUDES(cycled_mu_);

  const cluster::Identity& identity() const { return identity_; }
  const std::string& name() const { return name_; }
  engine::Engine& Engine() { return *engine_; }
  source::Manager& Sources() { return *sources_; }

 private:
  friend class WorkerTestPeer;

  struct Execution {
    cluster::Assignment assignment;
    base::Clock::MonoTime until;
  };
  // A task the worker joins: a waiter of an expired source or a diagnostic.
  struct Joinable {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // One control cycle: report, sync under kSyncTimeout, apply.
  void Cycle(const base::Context& ctx, const cluster::SyncFunc& sync)
      QV_EXCLUDES(ops_, mu_);
  bool Expired(base::Clock::MonoTime until, base::Clock::MonoTime now) const {
    return now >= until;
  }
  // Admit's checks with the lock held.
  base::Error AdmitLocked(std::string_view flow_id, base::Clock::MonoTime now,
                          const Execution** execution) const QV_REQUIRES(mu_);
  int64_t NowMs() const;

  // --- worker_apply.cc ---
  base::Error Apply(base::Clock::MonoTime start, const cluster::Plan& plan)
      QV_EXCLUDES(ops_, mu_);
  // Starts one desired assignment; nil or the failing step's error.
  base::Error StartExecution(const cluster::Assignment& a,
                             base::Clock::MonoTime until, bool leased)
      QV_EXCLUDES(mu_);
  void StopExecution(const std::string& flow_id) QV_EXCLUDES(mu_);
  void Expire() QV_EXCLUDES(mu_);
  cluster::Report BuildReport(bool stopped) QV_EXCLUDES(mu_);

  // --- worker_commands.cc ---
  void Execute(const cluster::Command& command) QV_EXCLUDES(mu_);
  void Diagnose(const cluster::Command& command) QV_EXCLUDES(mu_);
  base::Result<model::Batch> Sample(const base::Context& ctx,
                                    std::string_view flow_id,
                                    const model::Source& source)
      QV_EXCLUDES(mu_);

  // Starts `fn` as a task the worker joins; finished ones are joined first.
  void Spawn(std::function<void()> fn) QV_EXCLUDES(tasks_mu_);
  // Joins every task.
  void JoinTasks() QV_EXCLUDES(tasks_mu_);

  std::atomic<int64_t> inputs_{0};
  base::Context ctx_;
  base::CancelFunc cancel_;
  // The facets of the worker's store.
  store::Configuration& store_config_;
  store::Queue& store_queue_;
  store::Counters& store_counters_;
  const base::Clock& clock_;
  const WorkerOptions options_;
  const source::Platform platform_;
  const cluster::Identity identity_;
  const std::string name_;
  std::unique_ptr<engine::StoreQueue> queue_;
  std::unique_ptr<engine::Engine> engine_;
  std::unique_ptr<source::Manager> sources_;

  base::Mutex ops_ QV_ACQUIRED_BEFORE(mu_);
  base::Mutex mu_;
  // Per exclusive flow, the highest epoch whose lease ran out here.
  std::map<std::string, uint64_t> fenced_ QV_GUARDED_BY(mu_);
  std::map<std::string, Execution, std::less<>> active_ QV_GUARDED_BY(mu_);
  std::map<std::string, int64_t> installed_ QV_GUARDED_BY(mu_);
  std::map<std::string, std::string> errors_ QV_GUARDED_BY(mu_);
  std::map<std::string, uint64_t> released_ QV_GUARDED_BY(mu_);
  std::map<std::string, cluster::Result> results_ QV_GUARDED_BY(mu_);
  std::set<std::string> diagnosing_ QV_GUARDED_BY(mu_);
  size_t diagnostic_slots_ QV_GUARDED_BY(mu_) = kDiagnosticSlots;
  const std::string instance_;
  uint64_t recheck_ QV_GUARDED_BY(mu_) = 0;
  std::map<std::string, int64_t> attempted_ QV_GUARDED_BY(mu_);
  uint64_t sequence_ QV_GUARDED_BY(mu_) = 0;
  bool ready_ QV_GUARDED_BY(mu_) = false;
  base::Mutex cycled_mu_;
  base::CondVar cycled_cv_;
  bool cycled_ QV_GUARDED_BY(cycled_mu_) = false;
  bool draining_ QV_GUARDED_BY(mu_) = false;
  bool synced_ QV_GUARDED_BY(mu_) = false;
  bool lease_all_ QV_GUARDED_BY(mu_) = false;
  base::Clock::MonoTime control_until_ QV_GUARDED_BY(mu_){};

  base::Mutex tasks_mu_;
  std::list<Joinable> tasks_ QV_GUARDED_BY(tasks_mu_);
};

}  // namespace quorvane::worker
