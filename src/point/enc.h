#pragma once

// Names, HTTP content types and parsing of the payload encodings.
//
// Thread-safety: pure functions.

#include <string_view>

#include "src/point/settings.h"

namespace quorvane::point {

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
