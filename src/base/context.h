#pragma once

// Cancellation and deadlines passed down a call tree, after Go's context.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(20));
//   CancelCallback close_on_cancel = ctx.OnCancel([&] { socket.close(); });
//   ...
//   if (ctx.Done()) return ctx.Err();
//
// Cancelling a context cancels all contexts derived from it, with the same
// error. A derived context detaches from its parent when it is cancelled or
// when its last handle (context copies and its cancel function) is gone, so
// long-lived parents do not collect dead children. Deadlines run on a
// `Clock` (the system clock unless one is given, so tests can pass a fake
// one and move time): the clock's timer cancels a context when its deadline
// passes, and Done/Err notice a passed deadline on their own as well.
//
// Thread-safety: all operations are safe from any thread; a Context is a
// cheap handle that copies share.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "src/base/error.h"

namespace quorvane::base {

class Clock;

inline constexpr ErrorSentinel ErrCanceled{"context canceled"};
inline constexpr ErrorSentinel ErrDeadlineExceeded{"context deadline exceeded"};

// Unregisters a cancellation callback when destroyed. Destruction waits for
// the callback if it is running on another thread, so the callback may use
// objects that outlive the handle.
// REQUIRES: not destroyed from inside its own callback.
class CancelCallback {
 public:
  CancelCallback() = default;
  CancelCallback(CancelCallback&&) noexcept = default;
  CancelCallback& operator=(CancelCallback&&) noexcept = default;
  ~CancelCallback() = default;

  // Unregisters now; afterwards the callback is neither running nor will run.
  void Reset() { impl_.reset(); }

 private:
  friend class Context;
  struct Impl;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  explicit CancelCallback(Impl* impl) : impl_(impl) {}
  std::unique_ptr<Impl, ImplDeleter> impl_;
};

class Context {
 public:
  // Monotonic time, as Clock::MonoNow gives it.
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // The default context is Background: never cancelled, no deadline.
  Context() = default;
  static Context Background() { return Context(); }

  // True once cancelled or past the deadline.
  bool Done() const;
  // Empty while not done; then ErrCanceled or ErrDeadlineExceeded (a
  // derived context reports its parent's).
  Error Err() const;
  // The deadline, inherited from the parent when earlier.
  std::optional<TimePoint> Deadline() const;

  // Blocks until done or until `timeout` passes on the real clock; true
  // when done. A deadline on another clock ends the wait when that clock's
  // timer fires.
  bool Wait(Duration timeout) const;
  bool WaitUntil(TimePoint until) const;

  // Runs `fn` once when the context is cancelled, on the cancelling thread
  // (or the timer thread for deadlines). When already cancelled, runs `fn`
  // now on this thread. Background never runs it. `fn` must not block for
  // long: it delays the cancelling thread.
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

 private:
  struct State;
  friend std::pair<Context, std::function<void()>> WithCancel(
      const Context& parent);
  friend std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, TimePoint deadline, const Clock& clock);

  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;  // Null for Background.
};

// A cancel function: cancels the context (and its descendants) with
// ErrCanceled; later calls do nothing.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// Done once `clock` reaches `deadline` (or the parent is done). A parent's
// deadline on the same clock is inherited when earlier.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline,
                                            const Clock& clock);
// As above on the system clock.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                            Context::TimePoint deadline);
// Deadline `timeout` from `clock`'s now (the system clock's when omitted).
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Duration timeout,
                                           const Clock& clock);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent,
                                           Context::Duration timeout);

}  // namespace quorvane::base
