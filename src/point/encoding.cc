/*
 * Turns encodings into names and content types and parses names back. Both switches send unknown
 * values to line protocol through `default`, so a number cast to `Encoding` still gets a valid
 * answer.
 */
#include "src/point/encoding.h"

#include <string>

namespace quorvane::point {

std::string_view String(Encoding e) {
  switch (e) {
    case Encoding::kProtobuf:
      return "protobuf";
    case Encoding::kJSON:
      return "json";
    case Encoding::kPBJSON:
      return "pbjson";
    default:
      return "line-protocol";
  }
}

std::string_view HTTPContentType(Encoding e) {
  switch (e) {
    case Encoding::kProtobuf:
      return "application/protobuf; proto=com.vendelor.Point";
    case Encoding::kJSON:
      return "application/json";
    case Encoding::kPBJSON:
      return "application/pbjson; proto=com.vendelor.Point";
    default:
      return "application/line-protocol";
  }
}

Encoding EncodingStr(std::string_view s) {
  std::string lower(s);
  for (char& c : lower) {
    // Converts ASCII letters only, independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "protobuf" || lower == "v2") return Encoding::kProtobuf;
  if (lower == "json") return Encoding::kJSON;
  if (lower == "pbjson") return Encoding::kPBJSON;
  // Parsing cannot fail, so a misspelt name silently selects line protocol.
  return Encoding::kLineProtocol;
}

}  // namespace quorvane::point
