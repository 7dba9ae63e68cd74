#include "src/testing/fake_clock.h"

namespace quorvane::testing {

namespace {
// 2024-01-02T03:04:05Z.
constexpr std::chrono::seconds kDefaultStart{1704164645};
}  // namespace

FakeClock::FakeClock() : FakeClock(WallTime(kDefaultStart)) {}

FakeClock::FakeClock(WallTime start)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1))) {}

base::Clock::WallTime FakeClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

base::Clock::MonoTime FakeClock::MonoNow() const {
  std::lock_guard lock(mu_);
  return mono_;
}

base::Error FakeClock::SleepUntil(const base::Context& ctx,
                                  MonoTime until) const {
  bool cancelled = false;  // Guarded by mu_; outlives `wake`.
  // Registered before taking mu_: it may run at once on this thread.
  base::CancelCallback wake = ctx.OnCancel([this, &cancelled] {
    {
      std::lock_guard lock(mu_);
      cancelled = true;
    }
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  ++sleepers_;
  cv_.notify_all();  // For WaitForSleepers.
  while (mono_ < until && !cancelled) cv_.wait(lock);
  --sleepers_;
  const bool reached = mono_ >= until;
  lock.unlock();
  if (reached) return base::Error();
  return ctx.Err();
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    wall_ += std::chrono::duration_cast<WallTime::duration>(d);
    mono_ += d;
  }
  cv_.notify_all();
}

void FakeClock::SetWall(WallTime t) {
  std::lock_guard lock(mu_);
  wall_ = t;
}

void FakeClock::WaitForSleepers(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

size_t FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace quorvane::testing
