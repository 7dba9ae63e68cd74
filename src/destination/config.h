#pragma once

// Reading a destination's loosely typed configuration map. A value of
// another JSON type than the reader expects counts as absent; integer
// settings take an integer or a float (truncated toward zero).
//
// Thread-safety: pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/json/value.h"

namespace quorvane::destination {

// The entry when it is a JSON string, else nullptr (also when `config` is
// not an object).
const std::string* FindString(const base::json::Value& config,
                              std::string_view key);

// The string entry, or empty.
std::string_view StringSetting(const base::json::Value& config,
                               std::string_view key);

// The string entry, or `substitute` when the entry is absent or not a
// string (an empty string stays empty).
std::string_view StringSettingOr(const base::json::Value& config,
                                 std::string_view key,
                                 std::string_view substitute);

// An integer entry as is, a float one truncated toward zero (both clamped
// to the int64 range); `substitute` for any other type or absence.
int64_t IntSetting(const base::json::Value& config, std::string_view key,
                   int64_t substitute);

// True when the map holds `key` at all, whatever its value (null included).
bool HasSetting(const base::json::Value& config, std::string_view key);

}  // namespace quorvane::destination
