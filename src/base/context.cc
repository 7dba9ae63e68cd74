#include "src/base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

namespace quorvane::base {

using StopCallback = std::stop_callback<std::function<void()>>;

struct CancelCallback::Impl {
  Impl(std::stop_token token, std::function<void()> fn)
      : callback(std::move(token), std::move(fn)) {}
  StopCallback callback;
};

void CancelCallback::ImplDeleter::operator()(Impl* impl) const { delete impl; }

// A queued deadline. `raw` stays valid while the entry is queued: a dying
// state takes itself out of the queue (under the timer's lock) before its
// memory goes.
struct TimerEntry {
  std::weak_ptr<Context::State> state;
  Context::State* raw;
};

struct Context::State {
  State(std::shared_ptr<State> parent_state,
        std::optional<TimePoint> own_deadline)
      : parent(std::move(parent_state)), deadline(own_deadline) {
    if (parent && parent->deadline &&
        (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
  }
  ~State();

  // Cancels with `err`; `from_parent` when the parent's cancellation
  // propagates (the link to the parent is then being run and must stay).
  void Cancel(const Error& err, bool from_parent);
  // Cancels when the deadline has passed; true when done.
  bool CheckDone();

  const std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;
  std::stop_source source;

  std::mutex mu;
  std::condition_variable cv;
  Error err;  // Guarded by mu; set once.
  // Set with `err`, before waiters wake and callbacks run, so that whoever
  // sees the context done also sees its error.
  std::atomic<bool> done{false};

  // Position in the timer's queue; guarded by the timer's mutex.
  bool timer_queued = false;
  std::multimap<TimePoint, struct TimerEntry>::iterator timer_pos;

  // Declared last: destroyed first, so that a running propagation from the
  // parent finishes before the members it touches go away.
  std::unique_ptr<StopCallback> parent_link;
};

// Fires deadlines. One per process, started on first use; the thread is
// joined at exit.
class ContextTimer {
 public:
  static ContextTimer& Get() {
    // Leaked on purpose: contexts may be destroyed during static
    // destruction and still unregister here.
    static ContextTimer* timer = [] {
      auto* t = new ContextTimer();
      std::atexit([] { Get().Shutdown(); });
      return t;
    }();
    return *timer;
  }

  void Add(const std::shared_ptr<Context::State>& state) {
    std::lock_guard lock(mu_);
    if (state->timer_queued) return;
    const bool earliest =
        queue_.empty() || *state->deadline < queue_.begin()->first;
    state->timer_pos =
        queue_.emplace(*state->deadline, TimerEntry{state, state.get()});
    state->timer_queued = true;
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Run(); });
    }
    if (earliest) cv_.notify_one();
  }

  void Remove(Context::State* state) {
    std::lock_guard lock(mu_);
    if (!state->timer_queued) return;
    queue_.erase(state->timer_pos);
    state->timer_queued = false;
  }

 private:
  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void Run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = queue_.begin();
      // A copy: the entry may be erased while we wait.
      const Context::TimePoint due = first->first;
      if (Context::Clock::now() < due) {
        cv_.wait_until(lock, due);
        continue;
      }
      // lock() fails for a state whose destructor is about to run; it
      // must still learn that its entry is gone.
      first->second.raw->timer_queued = false;
      std::shared_ptr<Context::State> state = first->second.state.lock();
      queue_.erase(first);
      lock.unlock();
      if (state) state->Cancel(ErrDeadlineExceeded, false);
      // The last reference may go here; its destructor takes mu_.
      state.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::TimePoint, TimerEntry> queue_;
  std::thread thread_;
  bool stopping_ = false;
};

Context::State::~State() {
  if (deadline) ContextTimer::Get().Remove(this);
}

void Context::State::Cancel(const Error& cancel_err, bool from_parent) {
  {
    std::lock_guard lock(mu);
    if (!err.ok()) return;
    err = cancel_err;
    done.store(true, std::memory_order_release);
  }
  cv.notify_all();
  // Runs children's links and registered callbacks on this thread.
  source.request_stop();
  if (deadline) ContextTimer::Get().Remove(this);
  // Detach from the parent, unless the parent is the one running the link
  // right now (destroying it from inside would pull it from under itself).
  if (!from_parent) parent_link.reset();
}

bool Context::State::CheckDone() {
  if (done.load(std::memory_order_acquire)) return true;
  if (deadline && Clock::now() >= *deadline) {
    Cancel(ErrDeadlineExceeded, false);
    return true;
  }
  return false;
}

bool Context::Done() const { return state_ && state_->CheckDone(); }

Error Context::Err() const {
  if (!state_ || !state_->CheckDone()) return Error();
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

namespace {
// now + d without overflowing the clock's representation.
Context::TimePoint AddSaturated(Context::Duration d) {
  const auto now = Context::Clock::now();
  if (d > Context::TimePoint::max() - now) return Context::TimePoint::max();
  return now + d;
}
}  // namespace

bool Context::Wait(Duration timeout) const {
  return WaitUntil(AddSaturated(timeout));
}

bool Context::WaitUntil(TimePoint until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  State& s = *state_;
  std::unique_lock lock(s.mu);
  while (s.err.ok()) {
    const bool deadline_first = s.deadline && *s.deadline <= until;
    const TimePoint wake = deadline_first ? *s.deadline : until;
    if (s.cv.wait_until(lock, wake) == std::cv_status::timeout && s.err.ok()) {
      if (!deadline_first) return false;
      lock.unlock();
      s.Cancel(ErrDeadlineExceeded, false);
      return true;
    }
  }
  return true;
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelCallback();
  state_->CheckDone();
  return CancelCallback(
      new CancelCallback::Impl(state_->source.get_token(), std::move(fn)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::TimePoint::max());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline) {
  std::optional<Context::TimePoint> own;
  if (deadline != Context::TimePoint::max()) own = deadline;
  auto state = std::make_shared<Context::State>(parent.state_, own);
  if (parent.state_) {
    parent.state_->CheckDone();
    // Runs at once when the parent is already done. Holds the child only
    // while propagating: a child whose last handle is gone is dying, and
    // its destructor waits for a running propagation to return.
    std::weak_ptr<Context::State> weak = state;
    state->parent_link = std::make_unique<StopCallback>(
        parent.state_->source.get_token(), [weak] {
          const std::shared_ptr<Context::State> child = weak.lock();
          if (!child) return;
          Error err;
          {
            std::lock_guard lock(child->parent->mu);
            err = child->parent->err;
          }
          child->Cancel(err, true);
        });
  }
  if (state->deadline && !state->done.load(std::memory_order_acquire)) {
    if (Context::Clock::now() >= *state->deadline) {
      state->Cancel(ErrDeadlineExceeded, false);
    } else {
      ContextTimer::Get().Add(state);
    }
  }
  CancelFunc cancel = [state] { state->Cancel(ErrCanceled, false); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Duration timeout) {
  return WithDeadline(parent, AddSaturated(timeout));
}

}  // namespace quorvane::base
