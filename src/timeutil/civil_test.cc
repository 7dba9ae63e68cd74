/*
 * Checks the calendar functions in three ways: days converted to a date and back, out-of-range
 * fields carried into their neighbours, and fields at the limits of 64 bits.
 */
#include "src/timeutil/civil.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

TEST(CivilTest, DaysRoundTrip) {
  // -719468 is 1 March of year 0, where the shifted day count in CivilFromDays is zero; -1 covers
  // the day before the epoch.
  for (int64_t days : {int64_t{-719468}, int64_t{-1}, int64_t{0},
                       int64_t{18693}, int64_t{2932896}, int64_t{106751991}}) {
    SCOPED_TRACE(days);
    const CivilDate d = CivilFromDays(days);
    EXPECT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
  }
  const CivilDate d = CivilFromDays(18693);  // 2021-03-07, a Sunday
  EXPECT_EQ(d.year, 2021);
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 7);
  // 31 + 28 + 7 = 66.
  EXPECT_EQ(d.yday, 66);
  EXPECT_EQ(d.weekday, 0);
}

TEST(CivilTest, CivilSecondsNormalises) {
  struct Case {
    const char* label;
    int64_t y, mo, d, h, mi, s, ns;
    int64_t want_sec;
    int32_t want_nsec;
  };
  const Case cases[] = {
      {"plain", 2021, 3, 7, 9, 5, 2, 500000000, 1615107902, 500000000},
      {"31 April is 1 May", 2021, 4, 31, 0, 0, 0, 0, 1619827200, 0},
      {"month 13 is next January", 2020, 13, 1, 0, 0, 0, 0, 1609459200, 0},
      {"month 0 is last December", 2021, 0, 1, 0, 0, 0, 0, 1606780800, 0},
      {"1500 ms carry", 1970, 1, 1, 0, 0, 0, 1500000000, 1, 500000000},
      {"negative nanoseconds go back", 1970, 1, 1, 0, 0, 0, -1, -1, 999999999},
      {"90 seconds", 1970, 1, 1, 0, 0, 90, 0, 90, 0},
      {"hour 24", 1970, 1, 1, 24, 0, 0, 0, 86400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Starts outside the valid range, so a call that left it unwritten would fail the check below.
    int32_t ns = -1;
    EXPECT_EQ(CivilSeconds(c.y, c.mo, c.d, c.h, c.mi, c.s, c.ns, &ns),
              c.want_sec);
    EXPECT_EQ(ns, c.want_nsec);
  }
}

// Fields at the ends of 64 bits give some value without overflowing (the
// sanitizers of the test build would stop on signed overflow).
TEST(CivilTest, ExtremeFieldsWrapWithoutOverflow) {
  int32_t ns;
  (void)CivilSeconds(INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX,
                     INT64_MAX, INT64_MAX, &ns);
  (void)CivilSeconds(INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN, INT64_MIN,
                     INT64_MIN, INT64_MIN, &ns);
  // These look at the second call, where the remainder -854775808 becomes 145224192.
  EXPECT_GE(ns, 0);
  EXPECT_LT(ns, 1000000000);
  const Time t{INT64_MAX, 999999999};
  (void)t.UnixNano();
  EXPECT_EQ(Time::FromUnixNano(-1), (Time{-1, 999999999}));
  // The seconds here are -9223372037, whose product with 1e9 lies below INT64_MIN, so the round
  // trip depends on the unsigned wrap in UnixNano.
  EXPECT_EQ(Time::FromUnixNano(INT64_MIN).UnixNano(), INT64_MIN);
}

}  // namespace
}  // namespace quorvane::timeutil
