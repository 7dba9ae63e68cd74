// Fuzzes the free-form date reader and the duration reader. Input: one
// byte choosing the zone, then the text.
//
// Checked for every input:
//  - neither reader crashes, and texts past the reader's limit are
//    refused;
//  - a date read, written back as RFC 3339 with nanoseconds, reads again
//    as the same instant.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/timeutil/dateparse.h"
#include "src/timeutil/duration.h"
#include "src/timeutil/layout.h"
#include "src/timeutil/zone.h"

namespace {

using quorvane::timeutil::Time;
using quorvane::timeutil::Zone;

Zone PickZone(uint8_t b) {
  static const char* const kZones[] = {"UTC", "Asia/Shanghai",
                                       "America/Los_Angeles", "Local"};
  return *quorvane::timeutil::LoadZone(kZones[b % 4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Zone zone = PickZone(data[0]);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  (void)quorvane::timeutil::ParseDuration(text);

  auto t = quorvane::timeutil::ParseAny(text, zone);
  if (!t.ok()) return 0;
  if (text.size() > quorvane::timeutil::kMaxFreeFormLen) {
    std::fprintf(stderr, "a text past the limit was read\n");
    std::abort();
  }
  const std::string again = quorvane::timeutil::Format(
      quorvane::timeutil::kLayoutRFC3339Nano, *t, Zone::UTC());
  if (again[0] == '-') return 0;  // before year 0: no four-digit year
  auto back = quorvane::timeutil::ParseAny(again, zone);
  if (!back.ok() || !(*back == *t)) {
    std::fprintf(stderr, "%s does not read back\n", again.c_str());
    std::abort();
  }
  return 0;
}
