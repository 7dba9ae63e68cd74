/*
 * Pins down how times round before the epoch, at halfway points and at the ends of the 64-bit
 * range, and that the binary form restores what was written.
 */
#include "src/models/time.h"

#include <gtest/gtest.h>

namespace quorvane::models {
namespace {

using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(TimeTest, TruncateAndRound) {
  Time t = Time::FromUnixNano(45296789000000, seconds(3600));  // 12:34:56.789
  EXPECT_EQ(TruncateForPrecision(t, "s").UnixNano(), 45296000000000);
  // Truncating changes the count alone; the zone offset is carried over.
  EXPECT_EQ(TruncateForPrecision(t, "s").ZoneOffset(), seconds(3600));
  EXPECT_EQ(TruncateForPrecision(t, "h").UnixNano(), 43200000000000);
  EXPECT_EQ(TruncateForPrecision(t, "ns").UnixNano(), 45296789000000);
  // Before the epoch truncation goes downwards.
  EXPECT_EQ(Time::FromUnixNano(-1).Truncate(seconds(1)).UnixNano(),
            -1000000000);
  EXPECT_EQ(Time::FromUnixNano(1500).Round(nanoseconds(1000)).UnixNano(), 2000);
  EXPECT_EQ(Time::FromUnixNano(1499).Round(nanoseconds(1000)).UnixNano(), 1000);
  // Halfway goes towards later times, not away from zero, hence -1000 rather than -2000.
  EXPECT_EQ(Time::FromUnixNano(-1500).Round(nanoseconds(1000)).UnixNano(),
            -1000);
  // Rounding counts from year 1: a 7-day step does not start at the epoch.
  EXPECT_EQ(Time::FromUnixNano(0).Truncate(hours(24 * 7)).UnixNano(),
            -3 * 24 * 3600 * 1000000000LL);
  // Results out of range leave the time as it is instead of overflowing.
  Time max = Time::FromUnixNano(INT64_MAX);
  // The largest count lies about 47 minutes into its hour, so rounding would go up and past the
  // range.
  EXPECT_EQ(max.Round(hours(1)).UnixNano(), INT64_MAX);
  EXPECT_EQ(Time::FromUnixNano(INT64_MIN).Truncate(seconds(1)).UnixNano(),
            INT64_MIN);
  EXPECT_TRUE(Time().Round(seconds(1)).IsZero());
}

TEST(TimeTest, RangeAndBinary) {
  EXPECT_TRUE(CheckTime(Time::FromUnixNano(kMaxNanoTime)).ok());
  EXPECT_TRUE(
      CheckTime(Time::FromUnixNano(kMaxNanoTime + 1)).Is(ErrTimeOutOfRange));
  EXPECT_TRUE(
      CheckTime(Time::FromUnixNano(kMinNanoTime - 1)).Is(ErrTimeOutOfRange));
  for (Time t : {Time(), Time::FromUnixNano(-5, seconds(-19800)),
                 Time::FromUnixNano(INT64_MAX)}) {
    std::string b;
    t.AppendBinary(&b);
    auto back = Time::FromBinary(b);
    ASSERT_TRUE(back.ok());
    // Unlike Equal, operator== also compares the zone offset.
    EXPECT_TRUE(*back == t);
  }
  EXPECT_FALSE(Time::FromBinary("x").ok());
}

}  // namespace
}  // namespace quorvane::models
