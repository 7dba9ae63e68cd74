// Fuzzes the streaming protobuf reader: `UnmarshalPoints` of any bytes as a
// whole payload and `UnmarshalPoint` of the same bytes as one point.
//
// The points it gives are written back in every form a decoded point may
// be sent on in (line protocol, both JSON forms, the protobuf encoding),
// which must not crash; a point's protobuf encoding must decode again.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/point/json.h"
#include "src/point/lp.h"
#include "src/point/pb_stream.h"
#include "src/point/point.h"
#include "src/point/point_pb.h"

namespace {

using quorvane::point::Point;

void WriteBack(const Point& pt) {
  (void)quorvane::point::LineProto(pt);
  (void)quorvane::point::MarshalJSON(pt);
  (void)quorvane::point::PBJson(pt);
  (void)pt.Pretty();
  auto encoded = pt.PBPoint().Marshal();
  quorvane::point::PBPoint again;
  if (!encoded.ok() || !again.Unmarshal(*encoded).ok()) {
    std::fprintf(stderr, "a streamed point's encoding does not decode\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto pts = quorvane::point::UnmarshalPoints(input); pts.ok()) {
    for (const Point& pt : *pts) WriteBack(pt);
  }
  if (auto pt = quorvane::point::UnmarshalPoint(input); pt.ok()) {
    WriteBack(*pt);
  }
  return 0;
}
