#pragma once

// Helpers for reading JSON documents with the rules and error texts of Go's
// encoding/json, shared by every reader of records and points.
//
// Thread-safety: all functions are pure.

#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace quorvane::base {

// The name encoding/json gives a value's kind in its type errors:
// "string", "bool", "number", "array", "object" or "null".
std::string_view JsonKindName(const nlohmann::json& v);

// Member names match without regard to ASCII case, as encoding/json does.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace quorvane::base
