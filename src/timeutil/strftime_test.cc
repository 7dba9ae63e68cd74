/*
 * Checks Strftime against literal expected text. One table formats a single UTC instant through
 * conversions, flags and widths; the other test covers named zones and the week numbers of days
 * near New Year. The rows run in loops under SCOPED_TRACE, so a failure names its row.
 */
#include "src/timeutil/strftime.h"

#include <string>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

// 2021-03-07T09:05:02.5Z, a Sunday, day 66 of the year.
constexpr Time kMarch7{1615107902, 500000000};

TEST(StrftimeTest, Conversions) {
  struct Case {
    const char* format;
    const char* want;
  };
  const Case cases[] = {
      {"%Y-%m-%d %H:%M:%S", "2021-03-07 09:05:02"},
      {"%a %A %b %h %B", "Sun Sunday Mar Mar March"},
      {"%c", "Sun Mar  7 09:05:02 2021"},
      {"%C %d %D %e %F", "20 07 03/07/21  7 2021-03-07"},
      {"%g %G %V %U %W %j %u %w", "21 2021 09 10 09 066 7 0"},
      {"%H %I %k %l %m %M", "09 09  9  9 03 05"},
      {"[%n%t]", "[\n\t]"},
      {"%p %P", "AM am"},
      {"%r|%R|%S|%T", "09:05:02 AM|09:05|02|09:05:02"},
      {"%s %f", "1615107902 500000"},
      {"%x %X %y", "03/07/21 09:05:02 21"},
      {"%z %:z %Z", "+0000 +00:00 UTC"},
      {"%v", " 7-Mar-2021"},
      {"%+", "Sun Mar  7 09:05:02 UTC 2021"},
      {"100%%", "100%"},
      {"%-d %_m %0e %^a %#b %#p %#Z", "7  3 07 SUN MAR am utc"},
      {"[%10A][%-10A][%05Y][%3d][%-3d][%^10B]",
       "[    Sunday][Sunday][02021][007][7][     MARCH]"},
      {"%Q %-5Q %:x %", "%Q %-5Q %:x %"},
      {"%1025d|%1024d", ""},  // checked below
      {"rfc3339", "rfc3339"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::string got = Strftime(c.format, kMarch7, Zone::UTC());
    // Compared through string_view, because == on two char pointers would compare addresses. The
    // row expects width 1025 to stay as literal text, 7 characters with the bar, and width 1024 to
    // be honoured, its padded day ending in 7.
    if (std::string_view(c.format) == "%1025d|%1024d") {
      EXPECT_EQ(got.substr(0, 7), "%1025d|");
      EXPECT_EQ(got.size(), 7u + 1024u);
      EXPECT_EQ(got.back(), '7');
      continue;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(StrftimeTest, ZonesAndWeeks) {
  EXPECT_EQ(Strftime("%H:%M %z %:z %Z", kMarch7, *LoadZone("Asia/Shanghai")),
            "17:05 +0800 +08:00 CST");
  // The offset is -12600 seconds; the sign covers hours and minutes together, so it must not be
  // split as -4 h +30 min.
  EXPECT_EQ(Strftime("%z %:z", kMarch7, *LoadZone("America/St_Johns")),
            "-0330 -03:30");
  struct Case {
    int64_t sec;
    const char* want;  // %U %W %V %G
  };
  // 2027-01-03 is the year's first Sunday, so %U is 01; no Monday has come yet, so %W is 00, and
  // its ISO week still belongs to 2026.
  const Case cases[] = {
      {1609459200, "00 00 53 2020"},  // 2021-01-01
      {1609372800, "52 52 53 2020"},  // 2020-12-31
      {1735516800, "52 53 01 2025"},  // 2024-12-30
      {1798934400, "01 00 53 2026"},  // 2027-01-03
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Strftime("%U %W %V %G", Time{c.sec, 0}, Zone::UTC()), c.want);
  }
}

}  // namespace
}  // namespace quorvane::timeutil
