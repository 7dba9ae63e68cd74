#pragma once

// The one source of time for deadlines, leases and retry delays, so that
// tests move time instead of sleeping: code takes a `const Clock&` (usually
// SystemClock()) and tests pass a testing::FakeClock. Context deadlines run
// on a clock too (WithDeadline/WithTimeout take one).
//
// Thread-safety: implementations are safe for concurrent use.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "src/base/context.h"
#include "src/base/error.h"

namespace quorvane::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  // A call scheduled by `Schedule`. Destroying the handle unschedules the
  // call unless it has already started; it never waits for a running call,
  // so a call may destroy its own handle.
  class Timer {
   public:
    virtual ~Timer() = default;
  };

  virtual ~Clock() = default;

  // Calendar time, for timestamps that leave the process.
  virtual WallTime WallNow() const = 0;
  // Monotonic time, for measuring and scheduling.
  virtual MonoTime MonoNow() const = 0;

  // Blocks until MonoNow() reaches `until` or `ctx` is done; returns ctx's
  // error in the latter case.
  virtual Error SleepUntil(const Context& ctx, MonoTime until) const = 0;

  // Runs `fn` once, on a thread of the clock's choosing, when MonoNow()
  // reaches `when`. `fn` must not block for long: it delays other calls.
  // REQUIRES: the clock outlives the handle.
  [[nodiscard]] virtual std::unique_ptr<Timer> Schedule(
      MonoTime when, std::function<void()> fn) const = 0;

  Error Sleep(const Context& ctx, Duration d) const {
    return SleepUntil(ctx, MonoNow() + d);
  }
};

// `t` as whole nanoseconds (milliseconds) since the Unix epoch, the form
// timestamps take in points, records and on the wire; a fraction is cut
// toward zero.
constexpr int64_t UnixNanos(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}
constexpr int64_t UnixMillis(Clock::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             t.time_since_epoch())
      .count();
}

// The real clocks. Lives for the whole process; scheduled calls run on one
// timer thread, started on first use and joined at exit.
const Clock& SystemClock();

}  // namespace quorvane::base
