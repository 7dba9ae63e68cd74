#pragma once

// Media types of Content-Type header values, read as Go's
// mime.ParseMediaType reads them (without its RFC 2231 continuations).
//
// Thread-safety: pure functions.

#include <map>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::base {

struct MediaType {
  std::string type;                             // "type/subtype", lower-cased
  std::map<std::string, std::string> params{};  // names lower-cased
};

// Errors: "mime: no media type", "mime: expected slash after first token",
// "mime: expected token after slash", "mime: unexpected content after media
// subtype", "mime: invalid media parameter", "mime: duplicate parameter
// name".
Result<MediaType> ParseMediaType(std::string_view value);

}  // namespace quorvane::base
