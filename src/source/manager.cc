/*
 * Keeps one thread per started flow, which runs the flow's adapter again and again until its
 * context ends, and records a status per flow. Start wires the adapter's callbacks and publishes
 * the entry in `active_`; Stop takes the entry out, cancels it and joins. A stored batch comes
 * back through Accepted, which hands it to Capture and then refreshes the status. Sample parks a
 * caller in `samples_` until Capture, a stop or the caller's own context wakes it. The three maps
 * share `mu_`, which is released before any wait.
 */
#include "src/source/manager.h"

#include <chrono>
#include <utility>
#include <vector>

#include "src/model/json.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"
#include "src/store/facets.h"

namespace quorvane::source {

using base::Error;

// One flow's runner: its context, the signal closed when its task ends, the
// source it was started with (what Sample compares against), its adapter
// and the task itself, which the Stop that removes the entry joins.
struct Manager::Running {
  base::Context ctx;
  base::CancelFunc cancel;
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  model::Source source;
  Adapter adapter;
  std::thread task;
};

// A waiting live sampler: room for exactly one batch. `batch` and `woken`
// are guarded by the sampler's own mutex, taken after the manager's.
struct Manager::Sampler {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<model::Batch> batch QV_GUARDED_BY(mu);
  bool woken QV_GUARDED_BY(mu) = false;
};

void WriteJson(base::JsonWriter& w, const State& s) {
  w.BeginObject();
  w.StringMember("status", s.status);
  w.OptString("error", s.error);
  w.IntMember("since", s.since);
  w.EndObject();
}

// The flag is set under the lock and waiters test it as their condition, so a Wait that begins
// after Close returns at once.
void DoneSignal::Close() {
  {
    base::MutexLock l(&mu_);
    closed_ = true;
  }
  cv_.SignalAll();
}

bool DoneSignal::closed() const {
  base::MutexLock l(&mu_);
  return closed_;
}

void DoneSignal::Wait() const {
  base::MutexLock l(&mu_);
  cv_.Wait(&mu_, [&]() QV_REQUIRES(mu_) { return closed_; });
}

Manager::Manager(base::Context ctx, store::Queue* store, Guard guard,
                 ManagerOptions options)
    : ctx_(std::move(ctx)),
      store_(store),
      guard_(std::move(guard)),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      platform_(options.platform != nullptr ? *options.platform
                                            : empty_platform_),
      run_(options.run
               ? std::move(options.run)
               : [](Adapter& a, const base::Context& c) { return a.Run(c); }) {}

Manager::~Manager() { Close(); }

base::Error Manager::Start(const model::Flow& flow) {
  // Validation comes before Stop, so a flow that fails it leaves the current runner of that ID
  // untouched.
  QV_RETURN_IF_ERROR(Validate(flow, platform_.load_tls));
  Stop(flow.id);

  auto r = std::make_shared<Running>();
  std::pair<base::Context, base::CancelFunc> child = base::WithCancel(ctx_);
  const base::Context ctx = child.first;
  r->ctx = ctx;
  r->cancel = std::move(child.second);
  r->source = flow.source;

  // Refuses once the runner's context has ended, so a batch that waited
  // for the store's lock past a stop is not stored; else the worker says.
  std::function<Error()> guard = [ctx, this, id = flow.id]() -> Error {
    if (ctx.Done()) return ctx.Err();
    if (guard_) return guard_(id);
    return Error();
  };
  Adapter& a = r->adapter;
  a.guard = guard;
  a.flow = flow;
  a.store = store_;
  a.platform = &platform_;
  a.ready = [this, id = flow.id] { SetState(id, kStatusRunning, false); };
  // A refusal keeps the status "running" but adds the error text: the source is up, its input is
  // not admitted.
  a.refused = [this, id = flow.id] { SetState(id, kStatusRunning, true); };
  auto step = std::make_shared<const EmitStep>(
      store_, flow, guard, clock_,
      [this, id = flow.id](const model::Batch& b) { Accepted(id, b); });
  a.emit = [step](const base::Context& c, model::Batch b) {
    return step->One(c, std::move(b));
  };
  {
    // The entry is published before the thread starts, because Accepted looks it up and would skip
    // the "running" state for a batch that came in earlier.
    base::MutexLock l(&mu_);
    active_[flow.id] = r;
  }
  // The task holds the entry alive; the Stop that removes the entry joins
  // the task before dropping it.
  Running* raw = r.get();
  r->task = std::thread([this, raw] {
    RunLoop(raw->adapter, raw->ctx);
    // Closed last, so whoever waits on the signal knows that the adapter has returned and the loop
    // sets no more states.
    raw->done->Close();
  });
  return Error();
}

void Manager::RunLoop(Adapter& adapter, const base::Context& ctx) {
  const std::string& id = adapter.flow.id;
  SetState(id, kStatusConnecting, false);
  const model::Source& source = adapter.flow.source;
  const Kind& kind = KindOf(source.type);
  if (kind.row.mode == kModePush &&
      (kind.push_runs == nullptr || !kind.push_runs(source.config))) {
    // Push data arrives through the ingest listener; the runner only marks
    // the flow as served until it is stopped.
    SetState(id, kStatusRunning, false);
    // A wait that runs out after 24 hours just starts over; the loop ends with the context.
    while (!ctx.Wait(std::chrono::hours(24))) {
    }
    return;
  }
  while (!ctx.Done()) {
    // A refused admission ends the runner with no retry. Its entry stays in `active_` and the
    // status stays "connecting" until a Stop or a new Start.
    if (adapter.guard && !adapter.guard().ok()) return;
    const Error err = run_(adapter, ctx);
    // Checked before the state is set, so an adapter that returns because of a stop is not shown
    // as failed.
    if (ctx.Done()) return;
    // An adapter that returns without an error also gets the status "error", but with an empty
    // error text, and is restarted after the same pause.
    SetState(id, kStatusError, !err.ok());
    if (!clock_.Sleep(ctx, std::chrono::seconds(5)).ok()) return;
    SetState(id, kStatusConnecting, false);
  }
}

// Must not be called from the runner's own thread, which would wait for its own end. When two
// calls race, the one that finds the entry joins it; the other goes straight to setting the state.
void Manager::Stop(std::string_view flow_id) {
  std::shared_ptr<Running> r;
  {
    base::MutexLock l(&mu_);
    auto it = active_.find(flow_id);
    if (it != active_.end()) {
      r = std::move(it->second);
      active_.erase(it);
    }
  }
  if (r != nullptr) {
    r->cancel();
    // Waits without `mu_`, since the ending runner may still need it in SetState; holding it here
    // would deadlock.
    r->done->Wait();
    if (r->task.joinable()) r->task.join();
  }
  // Set after the join, so the runner's own last state cannot overwrite it.
  SetState(flow_id, kStatusStopped, false);
}

std::shared_ptr<const DoneSignal> Manager::Cancel(std::string_view flow_id) {
  std::shared_ptr<Running> r;
  {
    base::MutexLock l(&mu_);
    auto it = active_.find(flow_id);
    // The pointer is copied and the entry stays, so a later Stop can still find the thread and
    // join it.
    if (it != active_.end()) r = it->second;
  }
  if (r == nullptr) {
    auto closed = std::make_shared<DoneSignal>();
    closed->Close();
    return closed;
  }
  r->cancel();
  return r->done;
}

void Manager::Close() {
  std::vector<std::string> ids;
  {
    base::MutexLock l(&mu_);
    // IDs are copied first because Stop locks `mu_` itself and erases from the map. A flow started
    // after this copy is not stopped here.
    for (const auto& entry : active_) ids.push_back(entry.first);
  }
  for (const std::string& id : ids) Stop(id);
}

std::optional<base::Context> Manager::Context(std::string_view flow_id) {
  base::MutexLock l(&mu_);
  auto it = active_.find(flow_id);
  if (it == active_.end()) return std::nullopt;
  return it->second->ctx;
}

std::map<std::string, State> Manager::States() {
  base::MutexLock l(&mu_);
  return std::map<std::string, State>(states_.begin(), states_.end());
}

void Manager::SetState(std::string_view flow_id, std::string_view status,
                       bool failed) {
  const int64_t now = base::UnixMillis(clock_.WallNow());
  const std::string_view error = failed ? kSourceFailed : std::string_view();
  base::MutexLock l(&mu_);
  auto it = states_.find(flow_id);
  if (it == states_.end()) {
    it = states_.emplace(std::string(flow_id), State{}).first;
  } else if (it->second.status == status && it->second.error == error) {
    return;  // `since` keeps the time of the first change
  }
  it->second = State{std::string(status), std::string(error), now};
}

int64_t Manager::NowNanos() const { return base::UnixNanos(clock_.WallNow()); }

void Manager::Accepted(std::string_view flow_id, const model::Batch& batch) {
  // Runs before the check below, so a waiting sampler is offered the batch even when the runner
  // has just ended.
  Capture(flow_id, batch);
  {
    // Only a source that still runs shows it: a push request that ends
    // after its flow was stopped leaves the state "stopped".
    base::MutexLock l(&mu_);
    auto it = active_.find(flow_id);
    if (it == active_.end() || it->second->ctx.Done()) return;
  }
  SetState(flow_id, kStatusRunning, false);
}

base::Result<model::Batch> Manager::Sample(const base::Context& ctx,
                                           std::string_view flow_id,
                                           const model::Source& source) {
  std::shared_ptr<Running> r;
  auto s = std::make_shared<Sampler>();
  {
    base::MutexLock l(&mu_);
    auto it = active_.find(flow_id);
    if (it == active_.end() || it->second->ctx.Done()) return ErrNotRunning;
    r = it->second;
    // Keys are written in order, so only content counts.
    base::Result<std::string> want = model::MarshalJson(source);
    base::Result<std::string> have = model::MarshalJson(r->source);
    if (!want.ok() || !have.ok() || *want != *have) return ErrSourceChanged;
    if (samples_.contains(flow_id) || samples_.size() >= kMaxSamplers) {
      return ErrSamplerBusy;
    }
    // Registered under the same lock as the checks, so two callers cannot both take a flow's slot
    // or the last of the four.
    samples_.emplace(std::string(flow_id), s);
  }
  auto wake = [s] {
    {
      base::MutexLock l(&s->mu);
      // Set under the sampler's mutex, so a wake that falls between the waiter's test and its
      // sleep is not lost.
      s->woken = true;
    }
    s->cv.SignalAll();
  };
  base::CancelCallback on_stop = r->ctx.OnCancel(wake);
  base::CancelCallback on_caller = ctx.OnCancel(wake);
  // The result if the runner ended and no batch came. A batch wins over both endings, and a
  // stopped runner wins over the caller's own context error.
  base::Result<model::Batch> out = ErrSourceStopped;
  {
    base::MutexLock l(&s->mu);
    s->cv.Wait(&s->mu, [&]() QV_REQUIRES(s->mu) {
      return s->batch.has_value() || s->woken;
    });
    if (s->batch.has_value()) {
      out = std::move(*s->batch);
    } else if (!r->ctx.Done()) {
      out = ctx.Err();
    }
  }
  on_stop.Reset();
  on_caller.Reset();
  base::MutexLock l(&mu_);
  // Frees the slot; until then other callers for this flow get ErrSamplerBusy. The pointer
  // comparison limits the erase to this call's own sampler.
  if (auto it = samples_.find(flow_id);
      it != samples_.end() && it->second == s) {
    samples_.erase(it);
  }
  return out;
}

void Manager::Capture(std::string_view flow_id, const model::Batch& batch) {
  base::MutexLock l(&mu_);
  auto it = samples_.find(flow_id);
  if (it == samples_.end()) return;
  Sampler& s = *it->second;
  {
    base::MutexLock sl(&s.mu);
    // The first batch is kept and later ones are ignored, even after Sample has moved the content
    // out, as the optional still counts as filled.
    if (s.batch.has_value()) return;
    model::Batch copy;
    copy.format = batch.format;
    copy.category = batch.category;
    // Data of exactly 1048576 bytes is copied; one byte more and the sample arrives without data
    // but with its other fields.
    if (batch.data.has_value() && batch.data->size() <= kMaxSampleBytes) {
      copy.data = batch.data;
    }
    copy.tags = batch.tags;
    copy.received_at = batch.received_at != 0 ? batch.received_at : NowNanos();
    s.batch = std::move(copy);
  }
  // `mu_` is still held here, so Sample cannot erase the entry, and `s` stays valid for the
  // signal.
  s.cv.SignalAll();
}

}  // namespace quorvane::source
