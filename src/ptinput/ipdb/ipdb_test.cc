/*
 * Checks the country rewrite on matching and near-matching codes, and that the city is left alone.
 */
#include "src/ptinput/ipdb/ipdb.h"

#include <gtest/gtest.h>

namespace quorvane::ptinput::ipdb {
namespace {

TEST(IPdbRecordTest, CheckData) {
  struct Case {
    const char* country;
    const char* region;
    const char* want_country;
    const char* want_region;
  };
  // "tw" and "TWN" stay as they are because the code must match exactly; "Kowloon" shows that an
  // existing region is overwritten.
  const Case cases[] = {
      {"TW", "", "CN", "Taiwan"},
      {"HK", "Kowloon", "CN", "Hong Kong"},
      {"MO", "", "CN", "Macao"},
      {"tw", "", "tw", ""},
      {"CN", "Beijing", "CN", "Beijing"},
      {"TWN", "x", "TWN", "x"},
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.country);
    IPdbRecord r;
    r.country = c.country;
    r.region = c.region;
    r.city = "c";
    EXPECT_EQ(r.CheckData(), &r);
    EXPECT_EQ(r.country, c.want_country);
    EXPECT_EQ(r.region, c.want_region);
    EXPECT_EQ(r.city, "c");
  }
}

}  // namespace
}  // namespace quorvane::ptinput::ipdb
