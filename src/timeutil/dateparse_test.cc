/*
 * Runs ParseAny over two tables: texts in many notations with the instant they must give, and
 * texts it must refuse with the reason. The zone in a row supplies the offset for texts that carry
 * none, so rows with different zones and spellings often expect the same instant. Refusals are
 * compared by the start and end of the message, and one text is then compared in full.
 */
#include "src/timeutil/dateparse.h"

#include <string>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

constexpr int64_t kSec = 1'000'000'000;
// The other dates follow from this one: 4 March is three days earlier, 1615075200 - 3 * 86400 =
// 1614816000.
constexpr int64_t kMar7 = 1615075200;    // 2021-03-07T00:00:00Z
// 9 * 3600 + 5 * 60 + 2 = 32702 seconds after kMar7.
constexpr int64_t kMar7At = 1615107902;  // 2021-03-07T09:05:02Z

// A row without seconds expects second zero, hence kMar7At - 2 for "09:05". The bare numbers of
// 10, 13, 16 and 19 digits stand for seconds, milliseconds, microseconds and nanoseconds of one
// instant, whatever the zone.
TEST(DateParseTest, ReadsCommonNotations) {
  struct Case {
    const char* text;
    const char* zone;
    int64_t want_ns;
  };
  const Case cases[] = {
      // Numeric dates that could be either way round are month first.
      {"03/04/2021", "UTC", 1614816000 * kSec},
      {"03-07-21", "UTC", kMar7 * kSec},
      {"03.07.2021 09:05:02", "UTC", kMar7At * kSec},
      {"2021-03-07T09:05:02.5Z", "Asia/Shanghai", kMar7At * kSec + 500000000},
      {"2021-03-07 17:05:02", "Asia/Shanghai", kMar7At * kSec},
      {"2021-03-07 17:05:02 +0800 CST", "UTC", kMar7At * kSec},
      {"2021-03-07T17:05:02+08:00", "UTC", kMar7At * kSec},
      {"2021-03-07 17:05:02 GMT+8", "UTC", kMar7At * kSec},
      {"2021-03-07 01:05:02 (PST)", "America/Los_Angeles", kMar7At * kSec},
      {"2021-03-07 09:05:02,123456", "UTC", kMar7At * kSec + 123456000},
      {"2021/3/7", "UTC", kMar7 * kSec},
      {"2021.03.07 09:05", "UTC", (kMar7At - 2) * kSec},
      {"2021-Mar-07", "UTC", kMar7 * kSec},
      {"27/Feb/2021:14:14:20 +0800", "UTC", 1614406460 * kSec},
      {"Sun Mar  7 09:05:02 2021", "UTC", kMar7At * kSec},
      {"Sun Mar 7 09:05:02 UTC 2021", "Asia/Shanghai", kMar7At * kSec},
      {"Mar 7 01:05:02 2021 PST", "America/Los_Angeles", kMar7At * kSec},
      {"Sun, 07 Mar 2021 09:05:02 +0000", "Asia/Shanghai", kMar7At * kSec},
      {"Sunday, 07-Mar-21 09:05:02 UTC", "Asia/Shanghai", kMar7At * kSec},
      {"March 7th, 2021", "UTC", kMar7 * kSec},
      {"Mar 7, 2021 9:05:02 PM", "UTC", (kMar7At + 12 * 3600) * kSec},
      {"mar 7 2021 12:05 am", "UTC", (kMar7 + 300) * kSec},
      {"7 Mar 2021", "UTC", kMar7 * kSec},
      {"  7 March 2021 09:05:02  ", "UTC", kMar7At * kSec},
      {"1615107902", "Asia/Shanghai", kMar7At * kSec},
      {"1615107902.5", "UTC", kMar7At * kSec + 500000000},
      {"1615107902500", "UTC", kMar7At * kSec + 500000000},
      {"1615107902500000", "UTC", kMar7At * kSec + 500000000},
      {"1615107902500000001", "UTC", kMar7At * kSec + 500000001},
      {"20210307", "UTC", kMar7 * kSec},
      {"20210307090502", "UTC", kMar7At * kSec},
  };
  for (const Case& c : cases) {
    // Puts the text into the failure output, since all rows share the same assertions.
    SCOPED_TRACE(c.text);
    base::Result<Time> t = ParseAny(c.text, *LoadZone(c.zone));
    // ASSERT leaves the test at the first refused row, so t is not dereferenced while it holds an
    // error.
    ASSERT_TRUE(t.ok()) << t.error().message();
    EXPECT_EQ(t->UnixNano(), c.want_ns);
  }
}

TEST(DateParseTest, Refuses) {
  struct Case {
    // A std::string, not a pointer, because the two length rows are built from repeated
    // characters.
    std::string text;
    const char* reason;
  };
  const Case cases[] = {
      {"", "empty text"},
      {"13/03/2021", "month out of range"},
      {"2021-02-30", "day out of range"},
      {"2021-03-07 25:00", "hour out of range"},
      {"2021-03-07 13:00 PM", "hour out of range"},
      {"Mar  7 09:05:02", "no year"},
      {"hello", "unrecognised date"},
      {"2021-03-07T", "expected a time"},
      {"2021-03-07 09:05 +0800 +0900", "more than one offset"},
      {"2021-03-07 09:05 +2500", "offset out of range"},
      {"2021-03-07 09:05 nonsense", "unexpected word"},
      {"99999999999999999999", "unrecognised number"},
      {"9999999999999999", "number out of range"},
      {std::string(300, '1'), "text too long"},
      {std::string(100, '-'), "too many parts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Time> t = ParseAny(c.text, Zone::UTC());
    ASSERT_FALSE(t.ok());
    const std::string& msg = t.error().message();
    // The fixed opening is 17 characters long, counting its last space.
    EXPECT_EQ(msg.substr(0, 17), "cannot read date ");
    // Cuts as many characters from the end as the reason has, so the quoted text in the middle is
    // not compared here.
    EXPECT_EQ(msg.substr(msg.size() - std::string_view(c.reason).size()),
              c.reason)
        << msg;
  }
  // Fixes the whole shape once: the opening, the quoted text, a colon and the reason.
  EXPECT_EQ(ParseAny("13/03/2021", Zone::UTC()).error().message(),
            R"(cannot read date "13/03/2021": month out of range)");
}

}  // namespace
}  // namespace quorvane::timeutil
