// Fuzzes the reference-time layout reader and writer and the strftime-style
// formatter. Input: one byte choosing the zone, then the layout, a newline
// and the value.
//
// Checked for every input:
//  - reading never crashes, and the error-free reading agrees with the one
//    that builds error texts;
//  - a time read is written back through the same layout without crashing,
//    and the layout used as a strftime format does not crash either.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/timeutil/layout.h"
#include "src/timeutil/strftime.h"
#include "src/timeutil/zone.h"

namespace {

using quorvane::timeutil::Time;
using quorvane::timeutil::Zone;

Zone PickZone(uint8_t b) {
  static const char* const kZones[] = {"UTC",
                                       "Asia/Shanghai",
                                       "America/New_York",
                                       "Australia/Eucla",
                                       "America/St_Johns",
                                       "Local"};
  return *quorvane::timeutil::LoadZone(kZones[b % 6]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Zone zone = PickZone(data[0]);
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const size_t nl = rest.find('\n');
  const std::string_view layout = rest.substr(0, nl);
  const std::string_view value =
      nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);

  auto full = quorvane::timeutil::ParseInLocation(layout, value, zone);
  Time quick;
  const bool ok =
      quorvane::timeutil::TryParseInLocation(layout, value, zone, &quick);
  if (ok != full.ok() || (ok && !(quick == *full))) {
    std::fprintf(stderr, "the two readings disagree\n");
    std::abort();
  }
  const Time t = ok ? quick : Time{1615107902, 500000000};
  std::string out = quorvane::timeutil::Format(layout, t, zone);
  out = quorvane::timeutil::Strftime(layout, t, zone);
  return 0;
}
