#pragma once

// A clock that moves only when a test says so. Sleepers wake when Advance
// carries monotonic time past their wake-up time or when their context is
// cancelled; WaitForSleepers lets a test advance only once the code under
// test is actually asleep.
//
// Thread-safety: all methods are safe from any thread.

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "src/base/clock.h"

namespace quorvane::testing {

class FakeClock final : public base::Clock {
 public:
  // Starts at 2024-01-02T03:04:05Z wall time; monotonic time starts at an
  // arbitrary point that never goes back.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime WallNow() const override;
  MonoTime MonoNow() const override;
  base::Error SleepUntil(const base::Context& ctx,
                         MonoTime until) const override;

  // Moves both clocks forward. REQUIRES: d >= 0.
  void Advance(Duration d);
  // Sets wall time alone (wall clocks may jump, monotonic ones never do).
  void SetWall(WallTime t);

  // Blocks until at least `n` callers are inside SleepUntil.
  void WaitForSleepers(size_t n) const;
  size_t sleepers() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  WallTime wall_;
  MonoTime mono_;
  mutable size_t sleepers_ = 0;
};

}  // namespace quorvane::testing
