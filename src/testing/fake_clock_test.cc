#include "src/testing/fake_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorvane::testing {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeClockTest, MovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto wall = clock.WallNow();
  const auto mono = clock.MonoNow();
  EXPECT_EQ(wall.time_since_epoch(), seconds(1704164645));
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(clock.WallNow() - wall, milliseconds(1500));
  EXPECT_EQ(clock.MonoNow() - mono, milliseconds(1500));
  clock.SetWall(wall - hours(1));  // Wall time may jump back ...
  EXPECT_EQ(clock.WallNow(), wall - hours(1));
  EXPECT_EQ(clock.MonoNow() - mono, milliseconds(1500));  // ... mono not.
}

TEST(FakeClockTest, SleepersWakeOnAdvanceOrCancel) {
  FakeClock clock;
  base::Error slept = base::Error::New("not yet");
  std::jthread sleeper(
      [&] { slept = clock.Sleep(base::Context(), seconds(30)); });
  clock.WaitForSleepers(1);
  clock.Advance(seconds(29));
  EXPECT_EQ(clock.sleepers(), 1u);  // Not yet due.
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_TRUE(slept.ok());

  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread cancelled(
      [&, ctx = ctx] { slept = clock.Sleep(ctx, hours(1)); });
  clock.WaitForSleepers(1);
  cancel();
  cancelled.join();
  EXPECT_TRUE(base::Is(slept, base::ErrCanceled));

  // Already cancelled: returns at once.
  EXPECT_TRUE(base::Is(clock.Sleep(ctx, hours(1)), base::ErrCanceled));
  // Zero or past wake-up times return at once too.
  EXPECT_TRUE(clock.Sleep(base::Context(), seconds(0)).ok());
}

// A loop that sleeps one period at a time: after each Advance, waiting for
// a sleeper past the new time means the loop has taken its step.
TEST(FakeClockTest, WaitForSleeperAfterSeesTheNextSleep) {
  FakeClock clock;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::atomic<int> steps = 0;
  std::jthread loop([&, ctx = ctx] {
    auto next = clock.MonoNow();
    for (;;) {
      next += seconds(1);
      if (!clock.SleepUntil(ctx, next).ok()) return;
      ++steps;
    }
  });
  clock.WaitForSleepers(1);  // Its first period starts now.
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    clock.Advance(seconds(1));
    clock.WaitForSleeperAfter(clock.MonoNow());
    EXPECT_EQ(steps.load(), i);
  }
  cancel();
}

}  // namespace
}  // namespace quorvane::testing
