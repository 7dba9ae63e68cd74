#pragma once

// A clock that moves only when a test says so. Sleepers wake when Advance
// carries monotonic time past their wake-up time or when their context is
// cancelled; WaitForSleepers lets a test advance only once the code under
// test is actually asleep. Scheduled calls (context deadlines among them)
// run on the thread that calls Advance, once it has carried time past them.
//
// Thread-safety: all methods are safe from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "src/base/clock.h"
#include "src/base/mutex.h"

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
  std::unique_ptr<Timer> Schedule(MonoTime when,
                                  std::function<void()> fn) const override;

  // Moves both clocks forward, then runs the calls that became due, in
  // time order. REQUIRES: d >= 0.
  void Advance(Duration d);
  // Sets wall time alone (wall clocks may jump, monotonic ones never do).
  void SetWall(WallTime t);

  // Blocks until at least `n` callers are inside SleepUntil.
  void WaitForSleepers(size_t n) const;
  // Blocks until a caller is inside SleepUntil with a wake-up time later
  // than `t`. After Advance, waiting past the new time tells that a loop
  // has done the step Advance woke it for and is asleep again.
  void WaitForSleeperAfter(MonoTime t) const;
  size_t sleepers() const;

 private:
  using Key = std::pair<MonoTime, uint64_t>;
  class FakeTimer;

  void Unschedule(const Key& key) const;

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  WallTime wall_ QV_GUARDED_BY(mu_);
  MonoTime mono_ QV_GUARDED_BY(mu_);
  mutable size_t sleepers_ QV_GUARDED_BY(mu_) = 0;
  // Wake-up times of the callers inside SleepUntil.
  mutable std::multiset<MonoTime> wake_times_ QV_GUARDED_BY(mu_);
  mutable std::map<Key, std::function<void()>> scheduled_ QV_GUARDED_BY(mu_);
  mutable uint64_t next_id_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::testing
