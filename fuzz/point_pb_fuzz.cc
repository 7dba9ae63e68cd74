// Fuzzes the protobuf point codec: `PBPoints::Unmarshal` of any bytes.
//
// Checked for every accepted payload: its encoding is `Size()` bytes long,
// decodes again, and encodes again to the same bytes. Comparing encodings
// rather than messages keeps NaN values (never equal to themselves) in play.
// The text forms must not crash.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/strconv.h"
#include "src/point/point_pb.h"

namespace {

using quorvane::point::PBPoints;

[[noreturn]] void Fail(const char* what, std::string_view a,
                       std::string_view b) {
  std::fprintf(stderr, "%s\n  first:  %s\n  second: %s\n", what,
               quorvane::base::Quote(a).c_str(),
               quorvane::base::Quote(b).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  PBPoints pts;
  if (!pts.Unmarshal(input).ok()) return 0;
  (void)pts.String();
  (void)pts.SourceText();

  auto encoded = pts.Marshal();
  if (!encoded.ok()) Fail("encoding fails", input, encoded.error().message());
  if (encoded->size() != pts.Size()) {
    Fail("encoding is not Size() bytes long", input, *encoded);
  }
  PBPoints again;
  if (auto err = again.Unmarshal(*encoded); !err.ok()) {
    Fail("encoding does not decode", *encoded, err.message());
  }
  auto reencoded = again.Marshal();
  if (!reencoded.ok() || *reencoded != *encoded) {
    Fail("encoding changes on the way back", *encoded,
         reencoded.ok() ? *reencoded : reencoded.error().message());
  }
  return 0;
}
