/*
 * Checks the RFC 3339 text of nanosecond counts around the epoch, on a leap day and at both ends
 * of int64_t.
 */
#include "src/base/timefmt.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(FormatRFC3339NanoTest, Cases) {
  // The negative rows need rounding towards the past: -1 is second -1 plus 999999999 nanoseconds,
  // not second 0 with a negative fraction.
  struct Case {
    const char* label;
    int64_t nanos;
    const char* want;
  } cases[] = {
      {"epoch", 0, "1970-01-01T00:00:00Z"},
      {"half second", 1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {"one nanosecond", 1, "1970-01-01T00:00:00.000000001Z"},
      {"before epoch", -1, "1969-12-31T23:59:59.999999999Z"},
      {"leap day", 951'782'400'123'000'000, "2000-02-29T00:00:00.123Z"},
      {"latest", INT64_MAX, "2262-04-11T23:47:16.854775807Z"},
      {"earliest", INT64_MIN, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatRFC3339Nano(c.nanos), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base
