#pragma once

// The payload encodings of points (`Encoding`), their names, HTTP content
// types and parsing.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string_view>

namespace quorvane::point {

// Payload encodings of points.
enum class Encoding : int32_t {
  kLineProtocol = 0,
  kProtobuf = 1,
  kJSON = 2,
  kPBJSON = 3,
};

// "line-protocol", "protobuf", "json", "pbjson"; a value outside 0..3 has
// the name of line protocol.
std::string_view String(Encoding e);
// The HTTP content type of the encoding; line protocol's for values
// outside 0..3.
std::string_view HTTPContentType(Encoding e);
// After lower-casing: "protobuf" and "v2" give protobuf, "json" JSON,
// "pbjson" protobuf-JSON; every other text (empty included) line protocol.
Encoding EncodingStr(std::string_view s);

}  // namespace quorvane::point
