#pragma once

// Reading a kind's loosely typed configuration map, as the management API
// decoded it: texts, integers and lists. A value of another JSON type than
// the reader expects counts as absent; a map that is not an object holds
// nothing.
//
// Integer settings may arrive as integers or floats. The two sides read
// numbers past the int64 range differently, and both readings are kept:
// `Numbers` names them.
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"

namespace quorvane::kind {

using ConfigMap = base::json::Value;

// The entry when it is a string, else nullptr.
const std::string* FindString(const ConfigMap& config, std::string_view key);

// The string entry (even ""), or `def` when absent or not a string.
std::string_view String(const ConfigMap& config, std::string_view key,
                        std::string_view def = {});

// How an integer reader treats a number it cannot represent.
enum class Numbers {
  // Saturates at the nearest end of the int64 range; a float that is not a
  // number counts as absent. Destinations read their settings so.
  kSaturate,
  // Becomes INT64_MIN, which every range check refuses: a float that is not
  // finite or lies outside the range, and every unsigned integer (the
  // parser makes one only past the int64 range). Sources read so.
  kRefuse,
};

// An integer entry as it is, a float one truncated toward zero, read under
// `rule`; `def` for any other type or absence.
int64_t Int(const ConfigMap& config, std::string_view key, int64_t def,
            Numbers rule);

// A list entry: a list's elements in their plain text form, a text split on
// every "," (parts kept as they are, "" giving no parts), anything else or
// absent no parts.
std::vector<std::string> Strings(const ConfigMap& config, std::string_view key);

// True only for the boolean entry true.
bool Bool(const ConfigMap& config, std::string_view key);

// True when the map holds `key` at all, whatever its value (null included).
bool Has(const ConfigMap& config, std::string_view key);

}  // namespace quorvane::kind
