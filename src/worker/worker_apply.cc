// The worker's half of the sync: plan application, the end of an
// execution, the lease-expiry check and the report.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/destination/validate.h"
#include "src/source/cursor_key.h"
#include "src/source/prepare.h"
#include "src/store/facets.h"
#include "src/worker/worker.h"

namespace quorvane::worker {

using base::Error;
using MonoTime = base::Clock::MonoTime;

namespace {

// Checkpoints of the flow's last start, which decide whether the cursor the
// manager hands over replaces the local one.
constexpr std::string_view kAssignmentIdentity = "assignment-identity";
// These two markers are written together after each accepted start. A difference in either one
// means the local cursor belongs to another owner or epoch.
constexpr std::string_view kAssignmentEpoch = "assignment-epoch";
// Prefix of the checkpoint that BuildReport reads for the manager. It is kept apart from the
// source's own cursor under the bare key.
constexpr std::string_view kTransferPrefix = "transfer:";

// A mark can only rise. A missing key starts at 0, so with 5 stored, an epoch of 3 leaves 5 and an
// epoch of 7 makes it 7.
void RaiseTo(std::map<std::string, uint64_t>& m, const std::string& key,
             uint64_t epoch) {
  uint64_t& v = m[key];
  v = std::max(v, epoch);
}

std::string Hostname() {
  // The buffer is zeroed and its last byte is withheld from gethostname, so a name cut short still
  // ends in a null byte.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace

// Brings the worker in line with one plan: record the lease and barriers, stop what no longer
// matches, install cached versions, renew or start the rest, then run the commands. Only a foreign
// manager is returned as an error. A failed install or start is kept in errors_ for the next
// report, and the other flows go on.
Error Worker::Apply(MonoTime start, const cluster::Plan& plan) {
  // ops_ is held for the whole plan, while mu_ is taken only in short stretches, because
  // StartExecution and StopExecution lock mu_ themselves.
  base::MutexLock ops(&ops_);
  if (plan.manager_id != identity_.manager_id) return ErrForeignManager;
  // The lease runs from the start time the caller passes, not from now, so time spent fetching the
  // plan shortens it.
  const MonoTime lease_end =
      start + std::chrono::milliseconds(plan.lease_millis);

  // Epochs this worker must never run again, per exclusive flow.
  std::map<std::string, uint64_t> barrier;
  {
    base::MutexLock l(&mu_);
    synced_ = true;
    lease_all_ = plan.lease_all;
    control_until_ = lease_end;
    if (recheck_ < plan.recheck) {
      // A new recheck generation lets failed flows be tried again.
      errors_.clear();
      attempted_.clear();
      recheck_ = plan.recheck;
    }
    const MonoTime now = clock_.MonoNow();
    // An exclusive lease may have ended before Expire noticed. Raising released_ here keeps this
    // plan from renewing that same epoch below.
    for (const auto& entry : active_) {
      if (entry.second.assignment.exclusive &&
          Expired(entry.second.until, now)) {
        RaiseTo(released_, entry.first, entry.second.assignment.epoch);
      }
    }
    barrier = released_;
    // Fenced epochs go into the local copy only. In released_ they would tell the manager that a
    // source still winding down has stopped.
    for (const auto& entry : fenced_) {
      RaiseTo(barrier, entry.first, entry.second);
    }
    if (plan.ack_results.has_value()) {
      for (const std::string& id : *plan.ack_results) results_.erase(id);
    }
  }

  // A plan that arrives after its own lease end grants nothing leased.
  const bool lease_over = Expired(lease_end, clock_.MonoNow());
  // The pointers lead into plan.assignments, which outlives this map. If a flow is listed twice,
  // its last entry decides, including when that entry is refused.
  std::map<std::string, const cluster::Assignment*> desired;
  for (const cluster::Assignment& a : plan.assignments) {
    const std::string& id = a.version.flow.id;
    bool want = !plan.draining;
    if (want && (a.exclusive || plan.lease_all)) want = !lease_over;
    if (want && a.exclusive) {
      auto b = barrier.find(id);
      // The epoch must be strictly higher: with a barrier of 3, epoch 3 is refused and epoch 4 may
      // run.
      want = b == barrier.end() || a.epoch > b->second;
    }
    if (want) {
      desired[id] = &a;
    } else {
      desired.erase(id);
    }
  }

  std::vector<std::string> ending;
  {
    base::MutexLock l(&mu_);
    draining_ = plan.draining;
    for (const auto& entry : active_) {
      auto d = desired.find(entry.first);
      if (d == desired.end() ||
          d->second->version_id != entry.second.assignment.version_id ||
          d->second->epoch != entry.second.assignment.epoch) {
        // Names are collected first because StopExecution locks mu_ and erases from active_,
        // neither of which may happen inside this loop.
        ending.push_back(entry.first);
      }
    }
  }
  for (const std::string& id : ending) StopExecution(id);

  // Versions kept for the items that still refer to them.
  if (plan.cached_versions.has_value()) {
    for (const cluster::Assignment& a : *plan.cached_versions) {
      const std::string& id = a.version.flow.id;
      // A wanted flow is installed by StartExecution as enabled; installing it here as well would
      // disable it.
      if (desired.count(id) > 0) continue;
      {
        base::MutexLock l(&mu_);
        auto it = installed_.find(id);
        if (it != installed_.end() && it->second == a.version_id) continue;
      }
      const Error err = store_config_.Install(a.version_id, a.version, false);
      base::MutexLock l(&mu_);
      if (!err.ok()) {
        errors_[id] = std::string(kInstallFailed);
      } else {
        installed_[id] = a.version_id;
        errors_.erase(id);
      }
    }
  }

  for (const auto& entry : desired) {
    const std::string& id = entry.first;
    const cluster::Assignment& a = *entry.second;
    {
      base::MutexLock l(&mu_);
      auto it = active_.find(id);
      if (it != active_.end()) {
        // What is still active here has the wanted version and epoch, so a renewal only moves the
        // lease end and leaves the source running.
        it->second.until = lease_end;
        continue;
      }
    }
    const Error err =
        StartExecution(a, lease_end, a.exclusive || plan.lease_all);
    if (err.ok()) {
      base::MutexLock l(&mu_);
      installed_[id] = a.version_id;
      errors_.erase(id);
      attempted_.erase(id);
      continue;
    }
    // The cause stays here: the manager sees only that the start failed.
    StopExecution(id);
    base::MutexLock l(&mu_);
    errors_[id] = std::string(kStartFailed);
    attempted_[id] = a.version_id;
    // A failed start uses up its epoch, even when it failed before reaching active_. After epoch 4
    // fails, the flow needs epoch 5 to be tried again.
    if (a.exclusive) RaiseTo(released_, id, a.epoch);
  }

  {
    base::MutexLock l(&mu_);
    synced_ = true;
    ready_ = !plan.draining;
  }
  for (const cluster::Command& c : plan.commands) {
    if (c.kind == "diagnostic") {
      Diagnose(c);
    } else {
      Execute(c);
    }
  }
  return Error();
}

// Runs every check that can refuse the flow before touching the store, then installs, settles the
// cursor, registers the execution and starts the source. It returns at the first failure without
// undoing anything; Apply then calls StopExecution.
Error Worker::StartExecution(const cluster::Assignment& a, MonoTime until,
                             bool leased) {
  model::Flow flow = a.version.flow;
  flow.revision = a.version_id;
  {
    std::pair<base::Context, base::CancelFunc> check =
        base::WithTimeout(ctx_, kPrepareTimeout);
    const Error err = source::Prepare(check.first, flow, platform_);
    // Cancelled before the error is looked at, so the timeout is released on both paths.
    check.second();
    QV_RETURN_IF_ERROR(err);
  }
  for (const auto& entry : a.version.destinations) {
    QV_RETURN_IF_ERROR(destination::Validate(entry.second));
  }
  if (flow.pipelines.has_value()) {
    // Only the compile error matters here: a script that does not compile fails the start before
    // the version is installed.
    for (const auto& script : *flow.pipelines) {
      QV_RETURN_IF_ERROR(
          engine_->Pipeline().Compile(script.first, script.second).error());
    }
  }
  QV_RETURN_IF_ERROR(store_config_.Install(a.version_id, a.version, true));

  const std::string key = source::CursorKey(flow);
  if (!key.empty()) {
    const std::string epoch = std::to_string(a.epoch);
    QV_ASSIGN_OR_RETURN(std::string had_identity,
                        store_queue_.Checkpoint(flow.id, kAssignmentIdentity));
    QV_ASSIGN_OR_RETURN(std::string had_epoch,
                        store_queue_.Checkpoint(flow.id, kAssignmentEpoch));
    // Another owner or epoch: resume where the manager says the previous
    // owner got to (an empty cursor starts over); the same one keeps the
    // local position.
    if (had_identity != a.identity || had_epoch != epoch) {
      QV_RETURN_IF_ERROR(store_queue_.SetCheckpoint(flow.id, key, a.cursor));
    }
    // The markers are written after the cursor. If the process ends in between, the old markers
    // still differ and the next start takes the manager's cursor again; the other order would make
    // a stale local cursor look current.
    QV_RETURN_IF_ERROR(
        store_queue_.SetCheckpoint(flow.id, kAssignmentIdentity, a.identity));
    QV_RETURN_IF_ERROR(
        store_queue_.SetCheckpoint(flow.id, kAssignmentEpoch, epoch));
  }

  {
    // The lease and epoch checks share one lock with the insertion, so Expire cannot fence the
    // epoch between them.
    base::MutexLock l(&mu_);
    if (leased && Expired(until, clock_.MonoNow())) {
      return Error::New("lease ended before the start");
    }
    // The lease of this epoch may have run out since the plan was read.
    if (a.exclusive) {
      auto f = fenced_.find(flow.id);
      auto r = released_.find(flow.id);
      if ((f != fenced_.end() && f->second >= a.epoch) ||
          (r != released_.end() && r->second >= a.epoch)) {
        return Error::New("epoch fenced before the start");
      }
    }
    active_[flow.id] = Execution{a, until};
  }
  return sources_->Start(flow);
}

// Takes the flow out of active_ first, then stops the source without holding mu_, and raises
// released_ only after Stop has returned. A flow with no active entry is still stopped and
// disabled, which cleans up after a start that failed early.
void Worker::StopExecution(const std::string& flow_id) {
  std::optional<Execution> ended;
  {
    base::MutexLock l(&mu_);
    auto it = active_.find(flow_id);
    if (it != active_.end()) {
      ended = std::move(it->second);
      active_.erase(it);
    }
  }
  sources_->Stop(flow_id);
  // A restarted process must not resume the flow on its own.
  (void)store_config_.Enable(flow_id, false);
  if (ended.has_value() && ended->assignment.exclusive) {
    base::MutexLock l(&mu_);
    RaiseTo(released_, flow_id, ended->assignment.epoch);
  }
}

// Drops executions whose lease has ended. It does not take ops_, so it can run while a plan is
// being applied; fenced_ is how it tells a start in progress that the epoch is gone.
void Worker::Expire() {
  struct Waiter {
    std::shared_ptr<const source::DoneSignal> done;
    std::string flow_id;
    uint64_t epoch;
  };
  std::vector<Waiter> waiters;
  {
    base::MutexLock l(&mu_);
    const MonoTime now = clock_.MonoNow();
    if (lease_all_ && Expired(control_until_, now)) ready_ = false;
    for (auto it = active_.begin(); it != active_.end();) {
      const cluster::Assignment& a = it->second.assignment;
      // A shared flow outside lease_all has no lease to lose, so its end time is ignored.
      const bool valid =
          (!a.exclusive && !lease_all_) || !Expired(it->second.until, now);
      if (valid) {
        ++it;
        continue;
      }
      // With epoch 3 expiring, fenced_ becomes 3 at once and bars a restart, while released_
      // reaches 3 only after the source is done.
      if (a.exclusive) RaiseTo(fenced_, it->first, a.epoch);
      std::shared_ptr<const source::DoneSignal> done =
          sources_->Cancel(it->first);
      // The id and epoch are copied before the erase below destroys the entry they are read from.
      if (a.exclusive) waiters.push_back({std::move(done), it->first, a.epoch});
      it = active_.erase(it);
    }
  }
  // The epoch counts as released only once its source has really stopped,
  // so the manager may hand the task over at once.
  for (Waiter& w : waiters) {
    // The wait happens in its own task, so a slow source holds up neither this check nor mu_.
    Spawn([this, w = std::move(w)] {
      w.done->Wait();
      base::MutexLock l(&mu_);
      RaiseTo(released_, w.flow_id, w.epoch);
    });
  }
}

// Copies the worker's state under one lock so its parts agree, then reads checkpoints and
// telemetry from the store after letting mu_ go, since admission runs under the store's lock.
cluster::Report Worker::BuildReport(bool stopped) {
  const std::string hostname =
      options_.hostname ? options_.hostname() : Hostname();
  cluster::Report r;
  std::map<std::string, Execution, std::less<>> running;
  bool draining = false;
  bool ready = false;
  MonoTime now;
  {
    base::MutexLock l(&mu_);
    r.sequence = ++sequence_;
    r.inflight_inputs = inputs_.load();
    now = clock_.MonoNow();
    r.sample_at = NowMs();
    r.sources = sources_->States();
    r.installed = installed_;
    r.attempted = attempted_;
    r.errors = errors_;
    r.released = released_;
    r.results = results_;
    r.recheck = recheck_;
    for (const auto& entry : active_) {
      r.active[entry.first] = entry.second.assignment.epoch;
    }
    running = active_;
    draining = draining_;
    ready = ready_;
  }

  for (const auto& entry : running) {
    const Execution& e = entry.second;
    const std::string key = source::CursorKey(e.assignment.version.flow);
    // A position is offered only while its lease still holds, so a finished epoch cannot speak for
    // the flow.
    if (key.empty() || Expired(e.until, now)) continue;
    // This checkpoint moves with delivery, not with fetching. The next owner therefore does not
    // skip data that is only queued here.
    base::Result<std::string> value = store_queue_.Checkpoint(
        entry.first, std::string(kTransferPrefix) + key);
    if (value.ok() && !value->empty()) {
      r.cursors[entry.first] =
          cluster::Cursor{e.assignment.epoch, e.assignment.identity, *value};
    }
  }

  base::Result<store::TelemetryReport> telemetry =
      store_counters_.Telemetry(r.installed);
  // If telemetry or the store check fails, the report goes out all the same, but with healthy,
  // ready and drained all false.
  const bool healthy = telemetry.ok() && store_queue_.Check().ok();
  bool backlog = false;
  if (telemetry.ok()) {
    r.failures = std::move(telemetry->failures);
    for (model::Item& item : r.failures) item.worker_id = identity_.id;
    r.stats = std::move(telemetry->flows);
    r.targets = std::move(telemetry->destinations);
    // Failed items count as well: 0 pending and 1 failed still make a backlog.
    for (const model::Stats& s : r.stats) backlog |= s.pending + s.failed > 0;
  }

  r.instance = instance_;
  r.hostname = hostname;
  r.version = std::string(kProductVersion);
  r.protocol = cluster::kProtocol;
  r.healthy = healthy;
  r.ready = ready && !draining && healthy;
  // The input count is read afresh, so a request that began after the snapshot also holds back
  // drained.
  r.drained =
      healthy && draining && running.empty() && inputs_.load() == 0 && !backlog;
  r.stopped = stopped;
  r.queue_limit = store_queue_.MaxBytes();
  return r;
}

}  // namespace quorvane::worker
