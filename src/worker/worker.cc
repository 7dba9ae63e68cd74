// The worker's identity, construction, admission and control loop.

#include "src/worker/worker.h"

#include <unistd.h>

#include <chrono>
#include <utility>

#include "src/base/clock.h"
#include "src/cluster/json.h"
#include "src/store/store.h"

namespace quorvane::worker {

using base::Error;
using MonoTime = base::Clock::MonoTime;

base::Result<cluster::Identity> LoadIdentity(store::Configuration* store) {
  base::Result<std::string> text = store->Setting(kIdentityKey);
  if (text.ok()) return cluster::UnmarshalJson<cluster::Identity>(*text);
  // Only a missing setting leads to a new ID. Any other read error is returned, as is the error
  // for stored text that does not decode, so a store fault cannot turn this node into a different
  // worker.
  if (!base::Is(text.error(), store::ErrNotFound)) return text.error();
  cluster::Identity identity;
  identity.id = cluster::RandomID();
  QV_RETURN_IF_ERROR(SaveIdentity(store, identity));
  return identity;
}

Error SaveIdentity(store::Configuration* store,
                   const cluster::Identity& identity) {
  QV_ASSIGN_OR_RETURN(std::string text, MarshalJson(identity));
  return store->SetSetting(kIdentityKey, text);
}

namespace {

// The platform the sources get: the owner's, and the identity the store
// holds now (a join may replace it while the worker runs).
source::Platform SourcePlatform(const source::Platform* given,
                                store::Configuration* store) {
  source::Platform platform = given != nullptr ? *given : source::Platform();
  // A function supplied by the owner is kept. The default reads the store on each call and answers
  // an empty string when the setting is missing, unreadable or does not decode.
  if (!platform.worker_identity) {
    platform.worker_identity = [store]() -> std::string {
      base::Result<std::string> text = store->Setting(kIdentityKey);
      if (!text.ok()) return std::string();
      base::Result<cluster::Identity> identity =
          cluster::UnmarshalJson<cluster::Identity>(*text);
      return identity.ok() ? identity->id : std::string();
    };
  }
  return platform;
}

}  // namespace

bool SameSource(const model::Source& a, const model::Source& b) {
  base::Result<std::string> x = model::MarshalJson(a);
  base::Result<std::string> y = model::MarshalJson(b);
  // A source that fails to encode equals nothing, not even itself.
  return x.ok() && y.ok() && *x == *y;
}

// Members are initialised in the order the class declares them, not the order written here:
// `platform_` reads `options_`, and `clock_` reads the parameter before it is moved from, so those
// declarations must keep their order.
Worker::Worker(base::Context ctx, store::Store* store,
               cluster::Identity identity, std::string name,
               WorkerOptions options)
    : store_config_(*store),
      store_queue_(*store),
      store_counters_(*store),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      options_(std::move(options)),
      platform_(SourcePlatform(options_.platform, store)),
      identity_(std::move(identity)),
      name_(std::move(name)),
      instance_(cluster::RandomID()) {
  std::pair<base::Context, base::CancelFunc> child = base::WithCancel(ctx);
  ctx_ = child.first;
  cancel_ = std::move(child.second);
  queue_ = std::make_unique<engine::StoreQueue>(&store_queue_);
  engine::Options engine_options = options_.engine;
  if (engine_options.clock == nullptr) engine_options.clock = &clock_;
  engine_ = std::make_unique<engine::Engine>(queue_.get(), engine_options);
  source::ManagerOptions source_options;
  source_options.clock = &clock_;
  source_options.platform = &platform_;
  source_options.run = options_.run_source;
  sources_ = std::make_unique<source::Manager>(
      ctx_, &store_queue_, [this](std::string_view id) { return Admit(id); },
      std::move(source_options));
  // What a previous run installed is still in the store; a failure to list
  // it only means the first plan installs again.
  base::Result<std::vector<model::Flow>> flows = store_config_.Flows();
  if (flows.ok()) {
    base::MutexLock l(&mu_);
    for (const model::Flow& f : *flows) {
      if (f.revision > 0) installed_[f.id] = f.revision;
    }
  }
}

Worker::~Worker() {
  // Cancelling first tells sources and tasks to end, so the waits that follow are for work already
  // asked to stop. Tasks are joined while the members they may use still exist.
  cancel_();
  sources_->Close();
  JoinTasks();
}

int64_t Worker::NowMs() const { return base::UnixMillis(clock_.WallNow()); }

Error Worker::AdmitLocked(std::string_view flow_id, MonoTime now,
                          const Execution** execution) const {
  auto it = active_.find(flow_id);
  if (it == active_.end() || draining_ || !synced_) return ErrNotAccepted;
  const Execution& e = it->second;
  // Only exclusive executions are held to a lease, unless `lease_all_` puts all of them under one.
  // The end itself counts as expired: a lease until 1000 is refused at 1000.
  if ((e.assignment.exclusive || lease_all_) && Expired(e.until, now)) {
    return ErrLeaseExpired;
  }
  // Points into `active_`, so the caller may use it only while it still holds `mu_`.
  if (execution != nullptr) *execution = &e;
  return Error();
}

Error Worker::Admit(std::string_view flow_id) {
  base::MutexLock l(&mu_);
  return AdmitLocked(flow_id, clock_.MonoNow(), nullptr);
}

base::Result<model::Flow> Worker::Flow(std::string_view flow_id) {
  base::MutexLock l(&mu_);
  const Execution* e = nullptr;
  QV_RETURN_IF_ERROR(AdmitLocked(flow_id, clock_.MonoNow(), &e));
  model::Flow flow = e->assignment.version.flow;
  // BeginHTTP gets this number back as its version. If a plan moves the flow from version 7 to 8
  // in between, 7 no longer matches and the request is refused with ErrInputSwitched.
  flow.revision = e->assignment.version_id;
  flow.enabled = true;
  return flow;
}

base::Result<HttpInput> Worker::BeginHTTP(std::string_view flow_id,
                                          int64_t version_id) {
  base::MutexLock l(&mu_);
  auto it = active_.find(flow_id);
  if (it == active_.end() || draining_ || !synced_ ||
      it->second.assignment.version_id != version_id) {
    return Error(ErrInputSwitched);
  }
  const Execution& e = it->second;
  if ((e.assignment.exclusive || lease_all_) &&
      Expired(e.until, clock_.MonoNow())) {
    return Error(ErrLeaseExpired);
  }
  std::optional<base::Context> ctx = sources_->Context(flow_id);
  if (!ctx.has_value() || ctx->Done()) return Error(ErrSourceNotReady);
  // Counted under `mu_`, so an admission and its count move together.
  inputs_.fetch_add(1);
  // Copies of the release function share this flag, so a second call, from whichever copy, does
  // not lower the count again. The function holds a plain pointer to the worker and must not be
  // called after the worker is gone.
  auto once = std::make_shared<std::atomic<bool>>(false);
  return HttpInput{*ctx, [this, once] {
                     if (!once->exchange(true)) inputs_.fetch_sub(1);
                   }};
}

bool Worker::Ready() {
  base::MutexLock l(&mu_);
  // `control_until_` matters only when all executions are leased; otherwise its passing does not
  // affect readiness.
  return ready_ && !draining_ && synced_ &&
         (!lease_all_ || !Expired(control_until_, clock_.MonoNow()));
}

base::Result<cluster::Node> Worker::MetricsNode() {
  cluster::Report report;
  bool draining = false;
  bool ready = false;
  bool none_active = false;
  {
    base::MutexLock l(&mu_);
    // BeginHTTP adds to the count under this lock, so a count read together with `draining_`
    // cannot miss an input admitted earlier.
    report.inflight_inputs = inputs_.load();
    report.sample_at = NowMs();
    report.queue_limit = store_queue_.MaxBytes();
    ready = ready_ && synced_ && !draining_;
    for (const auto& entry : active_) {
      report.active[entry.first] = entry.second.assignment.epoch;
    }
    draining = draining_;
    none_active = active_.empty();
  }
  cluster::Node node;
  node.id = identity_.id;
  node.online = true;
  node.draining = draining;
  base::Result<std::vector<model::Stats>> stats = store_counters_.Stats();
  if (!stats.ok()) return stats.error();
  bool backlog = false;
  // `failed` counts as backlog too, so a draining worker with nothing active, no input in flight
  // and one failed item is not yet reported as drained.
  for (const model::Stats& s : *stats) backlog |= s.pending + s.failed > 0;
  const bool healthy = store_queue_.Check().ok();
  report.stats = std::move(*stats);
  report.sources = sources_->States();
  report.healthy = healthy;
  report.ready = ready && healthy;
  report.drained = draining && none_active && report.inflight_inputs == 0 &&
                   healthy && !backlog;
  node.ready = report.ready;
  node.report = std::move(report);
  return node;
}

namespace {

// The first tick of a ticker of `period` after now, when its tick at `next`
// has just been taken: a ticker keeps one tick pending and drops the rest.
MonoTime NextTick(const base::Clock& clock, MonoTime next,
                  std::chrono::nanoseconds period) {
  const MonoTime now = clock.MonoNow();
  while (next <= now) next += period;
  return next;
}

}  // namespace

void Worker::Cycle(const base::Context& ctx, const cluster::SyncFunc& sync) {
  // Leases count from before the report and the call, so a slow answer
  // shortens them and never lengthens them.
  const MonoTime start = clock_.MonoNow();
  cluster::Report report = BuildReport(false);
  // The network's limit is real time, whatever clock runs the leases.
  std::pair<base::Context, base::CancelFunc> call =
      base::WithTimeout(ctx, options_.sync_timeout);
  // No lock of the worker is held over the call, so admissions and the expiry check go on while
  // the manager is slow to answer.
  base::Result<cluster::Plan> plan = sync(call.first, identity_, report);
  call.second();
  // A failed sync is tried again at the next tick; leases that were not
  // renewed run out meanwhile.
  if (plan.ok()) (void)Apply(start, *plan);
}

void Worker::Run(const base::Context& ctx, const cluster::SyncFunc& sync) {
  std::thread engine_task([this, ctx] { engine_->Run(ctx); });
  // Runs on a thread of its own so that leases are still checked while a cycle is waiting in sync.
  std::thread expiry_task([this, ctx] {
    MonoTime next = clock_.MonoNow() + kExpiryInterval;
    while (clock_.SleepUntil(ctx, next).ok() && !ctx.Done()) {
      Expire();
      next = NextTick(clock_, next, kExpiryInterval);
    }
  });
  MonoTime next = clock_.MonoNow() + kSyncInterval;
  for (;;) {
    Cycle(ctx, sync);
    {
      base::MutexLock l(&cycled_mu_);
      // Set after a failed sync too, so a waiter learns that an attempt was made, not that a plan
      // is in force.
      if (!cycled_) {
        cycled_ = true;
        cycled_cv_.SignalAll();
      }
    }
    if (!clock_.SleepUntil(ctx, next).ok() || ctx.Done()) break;
    // Worked out before the next cycle runs, so one that overruns leaves a single tick due: if the
    // cycle begun at 5 s lasts until 12, `next` is 10, another cycle starts at once and the one
    // after it waits for 15.
    next = NextTick(clock_, next, kSyncInterval);
  }

  {
    // Admission is shut before the sources are closed, so nothing new comes in while they stop.
    base::MutexLock l(&mu_);
    ready_ = false;
    draining_ = true;
  }
  sources_->Close();
  // The expiry task ends before the last report is built, so it cannot change the state that
  // report describes.
  expiry_task.join();
  // The loop's context has ended; the final report gets its own.
  cluster::Report last = BuildReport(true);
  std::pair<base::Context, base::CancelFunc> call =
      base::WithTimeout(base::Context::Background(), options_.sync_timeout);
  (void)sync(call.first, identity_, last);
  call.second();
  engine_task.join();
}

void Worker::WaitFirstCycle(std::chrono::nanoseconds limit) {
  base::MutexLock l(&cycled_mu_);
  cycled_cv_.WaitFor(&cycled_mu_, limit,
                     [this]() QV_REQUIRES(cycled_mu_) { return cycled_; });
}

void Worker::Spawn(std::function<void()> fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  base::MutexLock l(&tasks_mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();  // it has ended or is returning
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  tasks_.push_back(Joinable{std::thread([fn = std::move(fn), done] {
                              fn();
                              done->store(true);
                            }),
                            done});
}

void Worker::JoinTasks() {
  for (;;) {
    std::list<Joinable> tasks;
    {
      base::MutexLock l(&tasks_mu_);
      // The list is moved out so that the joins run without `tasks_mu_`: a task that calls Spawn
      // would otherwise wait for that lock while being waited for. The loop repeats until no such
      // late task is left.
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Joinable& t : tasks) t.thread.join();
  }
}

}  // namespace quorvane::worker
