/*
 * Rewrites a record in place from a small table of country codes; a match also replaces whatever
 * region the record had before.
 */
#include "src/ptinput/ipdb/ipdb.h"

namespace quorvane::ptinput::ipdb {

IPdbRecord* IPdbRecord::CheckData() {
  struct Region {
    std::string_view code;
    std::string_view region;
  };
  static constexpr Region kRegions[] = {
      {"HK", "Hong Kong"}, {"MO", "Macao"}, {"TW", "Taiwan"}};
  for (const auto& r : kRegions) {
    if (country == r.code) {
      country = "CN";
      region = std::string(r.region);
      break;
    }
  }
  return this;
}

}  // namespace quorvane::ptinput::ipdb
