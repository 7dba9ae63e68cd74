#include "src/base/context.h"

#include <atomic>
#include <stop_token>
#include <thread>

#include "src/base/clock.h"
#include "src/base/mutex.h"

namespace quorvane::base {

using StopCallback = std::stop_callback<std::function<void()>>;

struct CancelCallback::Impl {
  Impl(std::stop_token token, std::function<void()> fn)
      : callback(std::move(token), std::move(fn)) {}
  StopCallback callback;
};

void CancelCallback::ImplDeleter::operator()(Impl* impl) const { delete impl; }

struct Context::State {
  State(std::shared_ptr<State> parent_state, std::optional<TimePoint> own,
        const Clock* own_clock)
      : parent(std::move(parent_state)), deadline(own), clock(own_clock) {
    // A parent's deadline is comparable only on the same clock; on another
    // one it still ends this context, through the parent's cancellation.
    if (parent && parent->deadline &&
        (!deadline ||
         (parent->clock == clock && *parent->deadline < *deadline))) {
      deadline = parent->deadline;
      clock = parent->clock;
    }
  }

  // Cancels with `err`; `from_parent` when the parent's cancellation
  // propagates (the link to the parent is then being run and must stay).
  void Cancel(const Error& err, bool from_parent) QV_EXCLUDES(mu);
  // Cancels when the deadline has passed; true when done.
  bool CheckDone() QV_EXCLUDES(mu);

  const std::shared_ptr<State> parent;
  std::optional<TimePoint> deadline;
  const Clock* clock;  // Set with `deadline`.
  std::stop_source source;

  Mutex mu;
  CondVar cv;
  Error err QV_GUARDED_BY(mu);  // Set once.
  // Set with `err`, before waiters wake and callbacks run, so that whoever
  // sees the context done also sees its error.
  std::atomic<bool> done{false};
  // The deadline's scheduled cancellation, dropped once done.
  std::unique_ptr<Clock::Timer> timer QV_GUARDED_BY(mu);

  // Declared last: destroyed first, so that a running propagation from the
  // parent finishes before the members it touches go away.
  std::unique_ptr<StopCallback> parent_link;
};

void Context::State::Cancel(const Error& cancel_err, bool from_parent) {
  std::unique_ptr<Clock::Timer> scheduled;
  {
    MutexLock lock(&mu);
    if (!err.ok()) return;
    err = cancel_err;
    done.store(true, std::memory_order_release);
    scheduled = std::move(timer);
  }
  cv.SignalAll();
  // Runs children's links and registered callbacks on this thread.
  source.request_stop();
  // Unschedules the deadline unless it is what runs now (then a no-op).
  scheduled.reset();
  // Detach from the parent, unless the parent is the one running the link
  // right now (destroying it from inside would pull it from under itself).
  if (!from_parent) parent_link.reset();
}

bool Context::State::CheckDone() {
  if (done.load(std::memory_order_acquire)) return true;
  if (deadline && clock->MonoNow() >= *deadline) {
    Cancel(ErrDeadlineExceeded, false);
    return true;
  }
  return false;
}

bool Context::Done() const { return state_ && state_->CheckDone(); }

Error Context::Err() const {
  if (!state_ || !state_->CheckDone()) return Error();
  MutexLock lock(&state_->mu);
  return state_->err;
}

std::optional<Context::TimePoint> Context::Deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

namespace {
// now + d without overflowing the clock's representation.
Context::TimePoint AddSaturated(Context::TimePoint now, Context::Duration d) {
  if (d > Context::TimePoint::max() - now) return Context::TimePoint::max();
  return now + d;
}
}  // namespace

bool Context::Wait(Duration timeout) const {
  return WaitUntil(AddSaturated(std::chrono::steady_clock::now(), timeout));
}

bool Context::WaitUntil(TimePoint until) const {
  if (!state_) {
    std::this_thread::sleep_until(until);
    return false;
  }
  State& s = *state_;
  // A deadline on the real clock is waited for here as well; one on another
  // clock arrives through that clock's timer.
  const bool real_deadline = s.deadline && s.clock == &SystemClock();
  s.mu.Lock();
  while (s.err.ok()) {
    const bool deadline_first = real_deadline && *s.deadline <= until;
    const TimePoint wake = deadline_first ? *s.deadline : until;
    if (!s.cv.WaitUntil(&s.mu, wake,
                        [&]() QV_REQUIRES(s.mu) { return !s.err.ok(); })) {
      s.mu.Unlock();
      if (!deadline_first) return false;
      s.Cancel(ErrDeadlineExceeded, false);
      return true;
    }
  }
  s.mu.Unlock();
  return true;
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  if (!state_) return CancelCallback();
  state_->CheckDone();
  return CancelCallback(
      new CancelCallback::Impl(state_->source.get_token(), std::move(fn)));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  return WithDeadline(parent, Context::TimePoint::max(), SystemClock());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline) {
  return WithDeadline(parent, deadline, SystemClock());
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline,
                                            const Clock& clock) {
  std::optional<Context::TimePoint> own;
  if (deadline != Context::TimePoint::max()) own = deadline;
  auto state = std::make_shared<Context::State>(parent.state_, own,
                                                own ? &clock : nullptr);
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
            MutexLock lock(&child->parent->mu);
            err = child->parent->err;
          }
          child->Cancel(err, true);
        });
  }
  if (state->deadline && !state->done.load(std::memory_order_acquire)) {
    if (state->clock->MonoNow() >= *state->deadline) {
      state->Cancel(ErrDeadlineExceeded, false);
    } else {
      // Holds the state weakly: a context nobody holds needs no deadline.
      std::weak_ptr<Context::State> weak = state;
      std::unique_ptr<Clock::Timer> timer =
          state->clock->Schedule(*state->deadline, [weak] {
            if (auto s = weak.lock()) s->Cancel(ErrDeadlineExceeded, false);
          });
      MutexLock lock(&state->mu);
      // Cancelled meanwhile (by the parent or the timer): nothing to keep.
      if (state->err.ok()) state->timer = std::move(timer);
    }
  }
  CancelFunc cancel = [state] { state->Cancel(ErrCanceled, false); };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Duration timeout,
                                           const Clock& clock) {
  return WithDeadline(parent, AddSaturated(clock.MonoNow(), timeout), clock);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Duration timeout) {
  return WithTimeout(parent, timeout, SystemClock());
}

}  // namespace quorvane::base
