/*
 * Runs ParseDuration over a table of texts with their nanoseconds and a table of texts with the
 * exact error message. The accepted rows cover signs, fractions, the spellings of microseconds and
 * both ends of the 64-bit range.
 */
#include "src/timeutil/duration.h"

#include <cstdint>

#include "gtest/gtest.h"

namespace quorvane::timeutil {
namespace {

// Units may repeat and are summed, as in "1ns2ns". The last two rows are the range limits, whose
// magnitudes differ by one.
TEST(DurationTest, Parses) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"1h30m", 5400000000000},
      {"300ms", 300000000},
      {"-1.5h", -5400000000000},
      {"2h45m", 9900000000000},
      {"1.5s", 1500000000},
      {".5s", 500000000},
      {"5.s", 5000000000},
      {"1us", 1000},
      {"1\xC2\xB5s", 1000},
      {"1\xCE\xBCs", 1000},
      {"1ns2ns", 3},
      {"+3m", 180000000000},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<int64_t> d = ParseDuration(c.text);
    // Stops before *d is read from a failed result.
    ASSERT_TRUE(d.ok()) << d.error().message();
    EXPECT_EQ(*d, c.want);
  }
}

// "3000000h" would be 1.08e19 nanoseconds, above the limit of about 9.22e18. "12" and "1d"
// separate a missing unit from an unknown one.
TEST(DurationTest, Refuses) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"12", R"(time: missing unit in duration "12")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"99999999999999999999s",
       R"(time: invalid duration "99999999999999999999s")"},
      {"x1s", R"(time: invalid duration "x1s")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<int64_t> d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok());
    // The whole message is compared, so a change in wording or quoting breaks these rows.
    EXPECT_EQ(d.error().message(), c.error);
  }
}

}  // namespace
}  // namespace quorvane::timeutil
