#include "src/base/clock.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

TEST(ClockTest, SystemClockSleepHonoursContext) {
  const Clock& clock = SystemClock();
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(clock.Sleep(ctx, hours(1)), ErrCanceled));
  const auto before = clock.MonoNow();
  EXPECT_TRUE(clock.Sleep(Context(), milliseconds(2)).ok());
  EXPECT_GE(clock.MonoNow() - before, milliseconds(2));
}

}  // namespace
}  // namespace quorvane::base
