// Fuzzes both JSON forms of a point: `UnmarshalJSON` tries the
// protobuf-JSON form, then the plain form.
//
// A point read is written back in both JSON forms and as line protocol,
// which must not crash. Reading what was written is not checked: the forms
// do not keep every distinction (an integral float reads back as an
// integer), and the checker runs again on the way in.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/point/json.h"
#include "src/point/lp.h"
#include "src/point/point.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  quorvane::point::Point pt;
  if (!quorvane::point::UnmarshalJSON(input, &pt).ok()) return 0;
  (void)quorvane::point::MarshalJSON(pt);
  (void)quorvane::point::PBJson(pt);
  (void)quorvane::point::PBJsonPretty(pt);
  (void)quorvane::point::LineProto(pt);
  return 0;
}
