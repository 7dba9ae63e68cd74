/*
 * Reads single settings out of a JSON map without ever failing: a missing key or a value of the
 * wrong type gives an empty result or the caller's substitute. The string readers all go through
 * FindString and return pointers or views into `config`, which must therefore outlive them.
 */
#include "src/destination/config.h"

#include <cmath>
#include <limits>

namespace quorvane::destination {

const std::string* FindString(const base::json::Value& config,
                              std::string_view key) {
  const base::json::Value* v = config.Find(key);
  return v != nullptr && v->is_string() ? &v->string_value() : nullptr;
}

std::string_view StringSetting(const base::json::Value& config,
                               std::string_view key) {
  const std::string* s = FindString(config, key);
  return s != nullptr ? std::string_view(*s) : std::string_view();
}

std::string_view StringSettingOr(const base::json::Value& config,
                                 std::string_view key,
                                 std::string_view substitute) {
  const std::string* s = FindString(config, key);
  return s != nullptr ? std::string_view(*s) : substitute;
}

int64_t IntSetting(const base::json::Value& config, std::string_view key,
                   int64_t substitute) {
  const base::json::Value* v = config.Find(key);
  if (v == nullptr) return substitute;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  switch (v->kind()) {
    case base::json::Kind::kInt64:
      return v->int64_value();
    case base::json::Kind::kUint64:
      // Clamped before the cast, since a value above 2^63 - 1 would not fit and could turn
      // negative.
      return v->uint64_value() > static_cast<uint64_t>(kMax)
                 ? kMax
                 : static_cast<int64_t>(v->uint64_value());
    case base::json::Kind::kDouble: {
      // Truncation turns 7.9 into 7 and -7.9 into -7. NaN and out-of-range values must be dealt
      // with before the cast, which is undefined for them.
      const double d = std::trunc(v->double_value());
      if (std::isnan(d)) return substitute;
      // 2^63 is exactly representable; anything at or past it saturates.
      if (d >= 9223372036854775808.0) return kMax;
      // Strictly less, because -2^63 itself is a valid int64.
      if (d < -9223372036854775808.0) return kMin;
      return static_cast<int64_t>(d);
    }
    // Strings are not parsed, so "5" gives the substitute, as do booleans and null.
    default:
      return substitute;
  }
}

bool HasSetting(const base::json::Value& config, std::string_view key) {
  return config.Find(key) != nullptr;
}

}  // namespace quorvane::destination
