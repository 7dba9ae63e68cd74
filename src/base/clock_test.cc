/*
 * Pins the epoch conversions to fixed time points, then runs the real clock's sleep to both of its
 * ends, cancellation and time reached.
 */
#include "src/base/clock.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(ClockTest, UnixNanosAndMillisCutTowardZero) {
  using std::chrono::nanoseconds;
  const Clock::WallTime epoch{};
  EXPECT_EQ(UnixNanos(epoch), 0);
  EXPECT_EQ(UnixNanos(epoch + nanoseconds(1'700'000'000'123'456'789)),
            1'700'000'000'123'456'789);
  EXPECT_EQ(UnixMillis(epoch + nanoseconds(1'700'000'000'123'456'789)),
            1'700'000'000'123);
  // Minus 1.5 ms gives -1, where rounding down would give -2.
  static_assert(UnixMillis(Clock::WallTime{} - nanoseconds(1'500'000)) == -1);
}

TEST(ClockTest, SystemClockSleepHonoursContext) {
  const Clock& clock = SystemClock();
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling first makes the hour-long sleep below return at once.
  cancel();
  EXPECT_TRUE(Is(clock.Sleep(ctx, hours(1)), ErrCanceled));
  const auto before = clock.MonoNow();
  EXPECT_TRUE(clock.Sleep(Context(), milliseconds(2)).ok());
  EXPECT_GE(clock.MonoNow() - before, milliseconds(2));
}

}  // namespace
}  // namespace quorvane::base
