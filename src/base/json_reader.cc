/*
 * Names the kind of an nlohmann::json value and compares names without ASCII case, as two
 * independent helpers that keep no state.
 */
#include "src/base/json_reader.h"

#include <nlohmann/json.hpp>

namespace quorvane::base {

std::string_view JsonKindName(const nlohmann::json& v) {
  using Type = nlohmann::json::value_t;
  switch (v.type()) {
    case Type::string:
      return "string";
    case Type::boolean:
      return "bool";
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
      return "number";
    case Type::array:
      return "array";
    case Type::object:
      return "object";
    // Takes null and also the library's marker for discarded values.
    default:
      return "null";
  }
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    // Both sides are lowered, and only within 'A' to 'Z', so '[' and '{' stay different although
    // they too are 0x20 apart.
    if ('A' <= x && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if ('A' <= y && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quorvane::base
