#include "src/testing/fake_clock.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quorvane::testing
