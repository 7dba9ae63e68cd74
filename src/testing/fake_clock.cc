/*
 * Keeps simulated wall and monotonic time under one mutex. A sleeper records its wake-up time and
 * waits on the condition variable that Advance and cancellation signal; the test-side waits use
 * the same variable to see sleepers arrive. Scheduled calls sit in a map ordered by time until
 * Advance takes them out to run them or their timer's destruction removes them.
 */
#include "src/testing/fake_clock.h"

#include <vector>

namespace quorvane::testing {

namespace {
// 2024-01-02T03:04:05Z.
constexpr std::chrono::seconds kDefaultStart{1704164645};
}  // namespace

// Holds a plain pointer, so the clock must outlive its timers. Once Advance has taken the call
// out, destroying the timer finds no key and does nothing.
class FakeClock::FakeTimer final : public base::Clock::Timer {
 public:
  FakeTimer(const FakeClock* clock, Key key) : clock_(clock), key_(key) {}
  ~FakeTimer() override { clock_->Unschedule(key_); }

 private:
  const FakeClock* const clock_;
  const Key key_;
};

FakeClock::FakeClock() : FakeClock(WallTime(kDefaultStart)) {}

FakeClock::FakeClock(WallTime start)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

base::Clock::WallTime FakeClock::WallNow() const {
  base::MutexLock lock(&mu_);
  return wall_;
}

base::Clock::MonoTime FakeClock::MonoNow() const {
  base::MutexLock lock(&mu_);
  return mono_;
}

base::Error FakeClock::SleepUntil(const base::Context& ctx,
                                  MonoTime until) const {
  bool cancelled = false;  // Guarded by mu_; outlives `wake`.
  // Registered before taking mu_: it may run at once on this thread.
  base::CancelCallback wake = ctx.OnCancel([this, &cancelled] {
    {
      base::MutexLock lock(&mu_);
      cancelled = true;
    }
    cv_.SignalAll();
  });
  bool reached;
  {
    base::MutexLock lock(&mu_);
    ++sleepers_;
    auto wake_time = wake_times_.insert(until);
    cv_.SignalAll();  // For WaitForSleepers and WaitForSleeperAfter.
    cv_.Wait(&mu_,
             [&]() QV_REQUIRES(mu_) { return mono_ >= until || cancelled; });
    // Erasing by iterator removes this sleeper's entry alone; erasing by value would also drop
    // others with the same wake-up time.
    wake_times_.erase(wake_time);
    --sleepers_;
    // Time wins over cancellation: a sleep whose time has come returns success even if its context
    // is cancelled too.
    reached = mono_ >= until;
  }
  if (reached) return base::Error();
  return ctx.Err();
}

std::unique_ptr<base::Clock::Timer> FakeClock::Schedule(
    MonoTime when, std::function<void()> fn) const {
  Key key;
  {
    base::MutexLock lock(&mu_);
    // The id keeps keys unique, so calls set for the same time run in the order they were
    // scheduled. A time already past waits for the next Advance.
    key = Key{when, next_id_++};
    scheduled_.emplace(key, std::move(fn));
  }
  return std::make_unique<FakeTimer>(this, key);
}

void FakeClock::Unschedule(const Key& key) const {
  std::function<void()> dropped;  // Destroyed after the lock is released.
  base::MutexLock lock(&mu_);
  auto it = scheduled_.find(key);
  if (it == scheduled_.end()) return;
  dropped = std::move(it->second);
  scheduled_.erase(it);
}

void FakeClock::Advance(Duration d) {
  std::vector<std::function<void()>> due;
  {
    base::MutexLock lock(&mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
    while (!scheduled_.empty() && scheduled_.begin()->first.first <= mono_) {
      due.push_back(std::move(scheduled_.begin()->second));
      scheduled_.erase(scheduled_.begin());
    }
  }
  cv_.SignalAll();
  // Run without mu_, since a call may use this clock. Anything it schedules waits for a later
  // Advance, even if already due. After Advance(5s), calls due at 2s and 5s both see the final
  // time.
  for (auto& fn : due) fn();
}

// Signals nobody, because sleepers and scheduled calls depend on monotonic time alone.
void FakeClock::SetWall(WallTime t) {
  base::MutexLock lock(&mu_);
  wall_ = t;
}

void FakeClock::WaitForSleepers(size_t n) const {
  base::MutexLock lock(&mu_);
  cv_.Wait(&mu_, [&]() QV_REQUIRES(mu_) { return sleepers_ >= n; });
}

void FakeClock::WaitForSleeperAfter(MonoTime t) const {
  base::MutexLock lock(&mu_);
  // The set is sorted, so its last element is the latest wake-up time.
  cv_.Wait(&mu_, [&]() QV_REQUIRES(mu_) {
    return !wake_times_.empty() && *wake_times_.rbegin() > t;
  });
}

size_t FakeClock::sleepers() const {
  base::MutexLock lock(&mu_);
  return sleepers_;
}

}  // namespace quorvane::testing
