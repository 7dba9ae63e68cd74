/*
 * Checks the layout reader and writer against tables of literal inputs and expected outputs.
 * Parsing cases go through both ParseInLocation and TryParseInLocation, so the two entry points
 * are held to the same verdict and, on success, the same Time. Refusals are compared with the full
 * error text, which makes the wording and quoting part of the contract. Formatting cases write one
 * fixed instant in many layouts and zones, followed by single checks just before the epoch and in
 * a negative year.
 */
#include "src/timeutil/layout.h"

#include <string>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

// Nanoseconds in a second; the tables give whole Unix seconds times this, plus any fraction in
// nanoseconds.
constexpr int64_t kSec = 1'000'000'000;
// 2021-03-07T09:05:02.5Z, a Sunday.
constexpr Time kMarch7{1615107902, 500000000};

// Dereferences the load result directly, so a zone name used in these tables must be one that
// LoadZone can resolve.
Zone MustZone(const char* name) { return *LoadZone(name); }

// Most expected values derive from midnight of 2021-03-07 UTC, 1615075200: adding 9*3600 + 5*60 +
// 2 = 32702 gives 1615107902 for 09:05:02. An offset in the text is subtracted to reach UTC, so
// 14:14:20 +0800 becomes 06:14:20, and +01:00:30 takes off 3630 seconds.
TEST(LayoutTest, Parses) {
  struct Case {
    const char* label;
    std::string_view layout;
    const char* value;
    const char* zone;
    int64_t want_ns;
  };
  // Pairs of rows mark the borders between rules. The word UTC in a layout is plain text, so that
  // row is still read as Shanghai time, whereas UTC matched by the MST element overrides the zone
  // passed in. Day 066 of 2021 is 31 + 28 + 7, March 7, while day 60 of leap year 2020 is February
  // 29. Digits past the ninth in a fraction are cut, not rounded.
  const Case cases[] = {
      {"access log offset decides", "02/Jan/2006:15:04:05 -0700",
       "27/Feb/2021:14:14:20 +0800", "America/New_York", 1614406460 * kSec},
      {"fixed fraction", "02 Jan 2006 15:04:05.000", "14 May 2024 19:11:40.164",
       "UTC", 1715713900 * kSec + 164000000},
      {"comma fraction", "02 Jan 2006 15:04:05,000", "14 May 2024 19:11:40,164",
       "UTC", 1715713900 * kSec + 164000000},
      {"point in layout reads a comma too", "02 Jan 2006 15:04:05.000",
       "14 May 2024 19:11:40,164", "UTC", 1715713900 * kSec + 164000000},
      {"two-digit year", "060102 15:04:05", "210307 09:05:02", "UTC",
       1615107902 * kSec},
      {"two-digit year 69 is 1969", "06-01-02", "69-12-31", "UTC",
       -86400 * kSec},
      {"one-digit hour", "2006/01/02 - 15:04:05", "2021/03/07 - 9:05:02", "UTC",
       1615107902 * kSec},
      {"weekday and unpadded day", "Mon Jan 2 15:04:05.000000 2006",
       "Sun Mar 7 09:05:02.500000 2021", "UTC", kMarch7.UnixNano()},
      {"names without regard to case", "Mon Jan 2 2006", "SUN mar 7 2021",
       "UTC", 1615075200 * kSec},
      {"literal UTC is read in the zone", "2006-01-02 15:04:05.000 UTC",
       "2021-03-07 17:05:02.500 UTC", "Asia/Shanghai", kMarch7.UnixNano()},
      {"zone of the caller", "2006-01-02 15:04:05", "2021-03-07 17:05:02",
       "Asia/Shanghai", 1615107902 * kSec},
      {"RFC 3339 Z", kLayoutRFC3339, "2021-03-07T09:05:02Z", "Asia/Shanghai",
       1615107902 * kSec},
      {"RFC 3339 offset", kLayoutRFC3339, "2021-03-07T17:05:02+08:00", "UTC",
       1615107902 * kSec},
      {"fraction the layout lacks", kLayoutRFC3339, "2021-03-07T09:05:02.5Z",
       "UTC", kMarch7.UnixNano()},
      {"trimmed fraction left out", kLayoutRFC3339Nano, "2021-03-07T09:05:02Z",
       "UTC", 1615107902 * kSec},
      {"long fraction", kLayoutRFC3339Nano, "2021-03-07T09:05:02.123456789123Z",
       "UTC", 1615107902 * kSec + 123456789},
      {"under day and spaces", kLayoutANSIC, "Sun Mar  7 09:05:02 2021", "UTC",
       1615107902 * kSec},
      {"known abbreviation", kLayoutUnixDate, "Sun Mar  7 01:05:02 PST 2021",
       "America/Los_Angeles", 1615107902 * kSec},
      {"abbreviation the zone lacks is UTC", kLayoutUnixDate,
       "Sun Mar  7 09:05:02 XYZ 2021", "Asia/Shanghai", 1615107902 * kSec},
      {"GMT with hours", "2006-01-02 15:04 MST", "2021-03-07 17:05 GMT+8",
       "UTC", 1615107900 * kSec},
      {"UTC abbreviation", "2006-01-02 15:04 MST", "2021-03-07 09:05 UTC",
       "Asia/Shanghai", 1615107900 * kSec},
      {"12-hour clock", "2006-01-02 3:04PM", "2021-03-07 9:05PM", "UTC",
       (1615107900 + 12 * 3600) * kSec},
      {"12 AM is midnight", "2006-01-02 03:04 pm", "2021-03-07 12:05 am", "UTC",
       1615075500 * kSec},
      {"day of year", "2006 002", "2021 066", "UTC", 1615075200 * kSec},
      {"day of year in a leap year", "2006 __2", "2020 60", "UTC",
       1582934400 * kSec},
      {"offset with seconds", "2006-01-02 -07:00:00", "2021-03-07 +01:00:30",
       "UTC", (1615075200 - 3630) * kSec},
      {"absent elements", "15:04", "09:05", "UTC",
       Time{-62167219200 + 9 * 3600 + 300, 0}.UnixNano()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<Time> t = ParseInLocation(c.layout, c.value, MustZone(c.zone));
    // Must stop here on failure, since the next check dereferences the result; the message shows
    // why parsing refused the text.
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->UnixNano(), c.want_ns);
    Time again;
    EXPECT_TRUE(
        TryParseInLocation(c.layout, c.value, MustZone(c.zone), &again));
    // Compares whole Time values rather than nanosecond counts, so the variant without error text
    // has to produce the identical instant.
    EXPECT_EQ(again, *t);
  }
}

// Two message shapes are pinned. A text that does not match the layout reports the text, the
// layout, the unread remainder and the element expected there; a value out of range, a
// contradiction or leftover text reports the input text and the reason without the layout.
TEST(LayoutTest, RefusesWithItsReason) {
  struct Case {
    std::string_view layout;
    const char* value;
    const char* error;
  };
  // Some rows are refused only after several fields are combined: February 29 fails because 2021
  // is not a leap year, day 366 because 2021 has 365 days, and day 066 with month 02 because that
  // day falls in March. In the quoting row the two bytes of one accented letter appear as two \xNN
  // escapes.
  const Case cases[] = {
      {"2006-01-02", "2021-13-01",
       R"(parsing time "2021-13-01": month out of range)"},
      {"2006-01-02", "2021-02-29",
       R"(parsing time "2021-02-29": day out of range)"},
      {"2006-01-02", "2021-03-07x",
       R"(parsing time "2021-03-07x": extra text: "x")"},
      {"2006-01-02", "2021/03/07",
       R"(parsing time "2021/03/07" as "2006-01-02": cannot parse "/03/07" as "-")"},
      {"2006-01-02", "21-03-07",
       R"(parsing time "21-03-07" as "2006-01-02": cannot parse "21-03-07" as "2006")"},
      {"15:04", "24:00", R"(parsing time "24:00": hour out of range)"},
      {"15:04:05", "23:60:00",
       R"(parsing time "23:60:00": minute out of range)"},
      {"03:04", "13:00", R"(parsing time "13:00": hour out of range)"},
      {"01/02", "1/02",
       R"(parsing time "1/02" as "01/02": cannot parse "1/02" as "01")"},
      {"2006", "\xc3\xa9\"",
       R"(parsing time "\xc3\xa9\"" as "2006": cannot parse "\xc3\xa9\"" as "2006")"},
      {"Jan", "Foo",
       R"(parsing time "Foo" as "Jan": cannot parse "Foo" as "Jan")"},
      {"2006 002", "2021 366",
       R"(parsing time "2021 366": day-of-year out of range)"},
      {"2006-01 002", "2021-02 066",
       R"(parsing time "2021-02 066": day-of-year does not match month)"},
      {"2006-01-02 MST", "2021-03-07 cst",
       R"(parsing time "2021-03-07 cst" as "2006-01-02 MST": cannot parse "cst" as "MST")"},
      {"2006-01-02 -0700", "2021-03-07 08:00",
       R"(parsing time "2021-03-07 08:00" as "2006-01-02 -0700": cannot parse "08:00" as "-0700")"},
      {"2006-01-02", "",
       R"(parsing time "" as "2006-01-02": cannot parse "" as "2006")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    base::Result<Time> t = ParseInLocation(c.layout, c.value, Zone::UTC());
    // Reading error() below requires a failed result, so an unexpected success ends the test here.
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.error);
    Time ignored;
    EXPECT_FALSE(TryParseInLocation(c.layout, c.value, Zone::UTC(), &ignored));
  }
}

// Uses kMarch7 because its day, hour, minute and second are all single digits, which makes zero,
// space and absent padding tell apart, and its half second shows a trimmed fraction (.5) against a
// fixed one (.500).
TEST(LayoutTest, FormatsNamedLayouts) {
  struct Case {
    std::string_view layout;
    const char* want;
  };
  // The last row guards the choice between overlapping elements: _2006 is an underscore followed
  // by the year, not the space-padded day _2 followed by 006.
  const Case cases[] = {
      {kLayoutANSIC, "Sun Mar  7 09:05:02 2021"},
      {kLayoutUnixDate, "Sun Mar  7 09:05:02 UTC 2021"},
      {kLayoutRubyDate, "Sun Mar 07 09:05:02 +0000 2021"},
      {kLayoutRFC822, "07 Mar 21 09:05 UTC"},
      {kLayoutRFC822Z, "07 Mar 21 09:05 +0000"},
      {kLayoutRFC850, "Sunday, 07-Mar-21 09:05:02 UTC"},
      {kLayoutRFC1123, "Sun, 07 Mar 2021 09:05:02 UTC"},
      {kLayoutRFC1123Z, "Sun, 07 Mar 2021 09:05:02 +0000"},
      {kLayoutRFC3339, "2021-03-07T09:05:02Z"},
      {kLayoutRFC3339Nano, "2021-03-07T09:05:02.5Z"},
      {kLayoutKitchen, "9:05AM"},
      {kLayoutStamp, "Mar  7 09:05:02"},
      {kLayoutStampMilli, "Mar  7 09:05:02.500"},
      {kLayoutStampMicro, "Mar  7 09:05:02.500000"},
      {kLayoutStampNano, "Mar  7 09:05:02.500000000"},
      {"January Monday 2 _2 __2 002 03 3 pm PM 1 01 4 5 06",
       "March Sunday 7  7  66 066 09 9 am AM 3 03 5 2 21"},
      {"-07 -070000 -07:00:00 Z07 Z070000 Z07:00:00 ,999 ,000",
       "+00 +000000 +00:00:00 Z Z Z ,5 ,500"},
      {"_2006 literal", "_2021 literal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    EXPECT_EQ(Format(c.layout, kMarch7, Zone::UTC()), c.want);
  }
}

// The offset -03:30 shows that the hour-only form drops the minutes and gives -03, not -04. For
// Eucla the expected abbreviation is the numeric offset itself.
TEST(LayoutTest, FormatsInZones) {
  struct Case {
    const char* zone;
    std::string_view layout;
    const char* want;
  };
  const Case cases[] = {
      {"Asia/Shanghai", kLayoutRFC3339, "2021-03-07T17:05:02+08:00"},
      {"Asia/Shanghai", kLayoutUnixDate, "Sun Mar  7 17:05:02 CST 2021"},
      {"America/St_Johns", "-0700 -07:00 Z07:00 -07 MST",
       "-0330 -03:30 -03:30 -03 NST"},
      {"Australia/Eucla", "MST", "+0845"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(Format(c.layout, kMarch7, MustZone(c.zone)), c.want);
  }
  // The epoch's neighbours and a negative year keep their signs.
  EXPECT_EQ(Format(kLayoutRFC3339Nano, Time::FromUnixNano(-1), Zone::UTC()),
            "1969-12-31T23:59:59.999999999Z");
  // Year 0 begins at -62167219200; going back 365 days, 31536000 seconds, lands on January 1 of
  // year -1. The four-digit form puts the sign before four digits, and the two-digit form shows 01
  // without a sign.
  EXPECT_EQ(Format("2006 06", Time{-62198755200, 0}, Zone::UTC()), "-0001 01");
}

}  // namespace
}  // namespace quorvane::timeutil
