/*
 * Exercises zone loading, offset lookup, civil-to-instant conversion and abbreviation offsets
 * against fixed expected values. The named zones come from the host's zone database, so the tests
 * need it installed. Each zone is obtained through LoadZone and then queried as a handle.
 */
#include "src/timeutil/zone.h"

#include <string>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

TEST(ZoneTest, LoadResolvesNames) {
  struct Case {
    const char* name;
    const char* error;  // empty: loads
  };
  // The failing rows stop at different checks. Names with ".." or a leading slash or backslash are
  // refused before any file is looked at; "Asia" exists but is not a regular file.
  // "Fixed/UTC+08:00:00" is a name abseil accepts without a file, so its error shows that the file
  // check comes first.
  const Case cases[] = {
      {"", ""},
      {"UTC", ""},
      {"Local", ""},
      {"Asia/Shanghai", ""},
      {"Europe/Kiev", ""},
      {"Nowhere/City", "unknown time zone Nowhere/City"},
      {"utc", "unknown time zone utc"},
      {"Asia", "unknown time zone Asia"},  // a folder, not a zone
      {"../../../etc/passwd", "time: invalid location name"},
      {"/etc/localtime", "time: invalid location name"},
      {"\\x", "time: invalid location name"},
      {"Fixed/UTC+08:00:00", "unknown time zone Fixed/UTC+08:00:00"},
      {"+8", "unknown time zone +8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Zone> z = LoadZone(c.name);
    if (*c.error == '\0') {
      EXPECT_TRUE(z.ok()) << z.error().message();
    } else {
      // ASSERT leaves the test here, so error() is not asked of a result that loaded.
      ASSERT_FALSE(z.ok());
      EXPECT_EQ(z.error().message(), c.error);
    }
  }
  EXPECT_EQ(LoadZone("Asia/Shanghai")->name(), "Asia/Shanghai");
  // Equality compares the handles' rep pointers, so this holds only if the second load finds the
  // cached rep.
  EXPECT_EQ(*LoadZone("Asia/Shanghai"), *LoadZone("Asia/Shanghai"));
  EXPECT_TRUE(LoadZone("")->IsUTC());
}

TEST(ZoneTest, LookupGivesOffsetAndAbbreviation) {
  struct Case {
    const char* zone;
    int64_t unix_sec;
    int32_t offset;
    const char* abbr;
  };
  const Case cases[] = {
      {"UTC", 0, 0, "UTC"},
      {"Asia/Shanghai", 1615107902, 28800, "CST"},
      {"America/New_York", 1609459200, -18000, "EST"},
      {"America/New_York", 1625097600, -14400, "EDT"},
      {"Asia/Kolkata", 1615107902, 19800, "IST"},
      {"Australia/Eucla", 1615107902, 31500, "+0845"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    const Zone z = *LoadZone(c.zone);
    const Zone::Period p = z.Lookup(c.unix_sec);
    EXPECT_EQ(p.offset, c.offset);
    EXPECT_EQ(p.abbr, c.abbr);
  }
}

TEST(ZoneTest, DateInZones) {
  const Zone ny = *LoadZone("America/New_York");
  struct Case {
    const char* label;
    Time got;
    int64_t want;
  };
  // Skipped 02:30: read as UTC it falls under -18000, and the guess is 07:30 UTC, already summer
  // time. The second lookup gives -14400, so the result is 06:30 UTC, which is 01:30 local.
  const Case cases[] = {
      {"Shanghai", Date(2021, 2, 27, 14, 14, 20, 0, *LoadZone("Asia/Shanghai")),
       1614406460},
      {"winter New York", Date(2021, 1, 1, 0, 0, 0, 0, ny), 1609477200},
      // A skipped civil time takes the offset found from its first guess.
      {"skipped 02:30", Date(2021, 3, 14, 2, 30, 0, 0, ny), 1615703400},
      // A repeated civil time is its first occurrence.
      {"repeated 01:30", Date(2021, 11, 7, 1, 30, 0, 0, ny), 1636263000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got.sec, c.want);
  }
}

TEST(ZoneTest, AbbreviationOffsets) {
  const Zone la = *LoadZone("America/Los_Angeles");
  const int64_t january = 1609459200;  // 2021-01-01 as if UTC
  EXPECT_EQ(la.AbbrOffset("PST", january), -28800);
  // The summer name read in winter still has its summer offset.
  EXPECT_EQ(la.AbbrOffset("PDT", january), -25200);
  // An unknown name is given up only after the search has walked up to eight transitions forward
  // and eight back.
  EXPECT_FALSE(la.AbbrOffset("CET", january).has_value());
  EXPECT_EQ(Zone::UTC().AbbrOffset("UTC", january), 0);
  EXPECT_FALSE(Zone::UTC().AbbrOffset("PST", january).has_value());
}

}  // namespace
}  // namespace quorvane::timeutil
