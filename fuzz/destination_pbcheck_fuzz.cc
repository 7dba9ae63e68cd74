// Fuzzes the wire-level check that a sender runs over a body it forwards
// without decoding: `ValidatePointProtobuf` of any bytes against the point
// list type, and against each other message type of the schema.
//
// A body the check refuses must be refused with one of its four fixed
// errors; groups nested without end must not exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "src/destination/protobuf_check.h"
#include "src/point/point_pb.h"

namespace {

namespace d = quorvane::destination;

void Check(std::string_view input,
           const quorvane::point::MessageDescriptor& type) {
  const quorvane::base::Error err = d::ValidatePointProtobuf(input, type);
  if (err.ok()) return;
  if (!err.Is(d::ErrProtobufTag) && !err.Is(d::ErrProtobufFieldType) &&
      !err.Is(d::ErrProtobufMessageLength) &&
      !err.Is(d::ErrProtobufFieldValue)) {
    std::fprintf(stderr, "unexpected refusal: %s\n", err.message().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& type : quorvane::point::AllMessages()) Check(input, type);
  return 0;
}
