#pragma once

// The one source of time for deadlines, leases and retry delays, so that
// tests move time instead of sleeping: code takes a `const Clock&` (usually
// SystemClock()) and tests pass a testing::FakeClock.
//
// Thread-safety: implementations are safe for concurrent use.

#include <chrono>

#include "src/base/context.h"
#include "src/base/error.h"

namespace quorvane::base {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;

  // Calendar time, for timestamps that leave the process.
  virtual WallTime WallNow() const = 0;
  // Monotonic time, for measuring and scheduling.
  virtual MonoTime MonoNow() const = 0;

  // Blocks until MonoNow() reaches `until` or `ctx` is done; returns ctx's
  // error in the latter case.
  virtual Error SleepUntil(const Context& ctx, MonoTime until) const = 0;

  Error Sleep(const Context& ctx, Duration d) const {
    return SleepUntil(ctx, MonoNow() + d);
  }
};

// The real clocks. Lives for the whole process.
const Clock& SystemClock();

}  // namespace quorvane::base
