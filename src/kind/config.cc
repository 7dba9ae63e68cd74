/*
 * Reads settings from a JSON value: each reader looks up the key, checks the kind of the entry and
 * falls back when it does not fit. Int hands floats to FromFloat, where the two number rules part.
 * FindString and String return a pointer or view into the map, so the map must outlive what they
 * return.
 */
#include "src/kind/config.h"

#include <cmath>
#include <limits>

#include "src/base/strings.h"

namespace quorvane::kind {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
// 2^63 is exactly representable and itself out of range.
constexpr double kLimit = 9223372036854775808.0;

// Casting a double outside the int64 range is undefined behaviour, so both branches test the range
// before they cast.
int64_t FromFloat(double d, int64_t def, Numbers rule) {
  if (rule == Numbers::kRefuse) {
    // The lower test is strict because -2^63 is INT64_MIN and fits, while 2^63 does not.
    if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return kMin;
    return static_cast<int64_t>(d);
  }
  const double t = std::trunc(d);
  // NaN compares false with everything, so it would pass both range tests below and reach the
  // cast.
  if (std::isnan(t)) return def;
  if (t >= kLimit) return kMax;
  if (t < -kLimit) return kMin;
  return static_cast<int64_t>(t);
}

}  // namespace

const std::string* FindString(const ConfigMap& config, std::string_view key) {
  const base::json::Value* v = config.Find(key);
  return v != nullptr && v->is_string() ? &v->string_value() : nullptr;
}

std::string_view String(const ConfigMap& config, std::string_view key,
                        std::string_view def) {
  const std::string* s = FindString(config, key);
  return s != nullptr ? std::string_view(*s) : def;
}

int64_t Int(const ConfigMap& config, std::string_view key, int64_t def,
            Numbers rule) {
  const base::json::Value* v = config.Find(key);
  if (v == nullptr) return def;
  switch (v->kind()) {
    case base::json::Kind::kInt64:
      return v->int64_value();
    case base::json::Kind::kUint64:
      // No comparison is needed under this rule: 9223372036854775808 gives INT64_MIN here and
      // INT64_MAX when saturating.
      if (rule == Numbers::kRefuse) return kMin;
      return v->uint64_value() > static_cast<uint64_t>(kMax)
                 ? kMax
                 : static_cast<int64_t>(v->uint64_value());
    case base::json::Kind::kDouble:
      return FromFloat(v->double_value(), def, rule);
    default:
      return def;
  }
}

std::vector<std::string> Strings(const ConfigMap& config,
                                 std::string_view key) {
  std::vector<std::string> out;
  const base::json::Value* v = config.Find(key);
  if (v == nullptr) return out;
  if (v->is_array()) {
    out.reserve(v->array().size());
    // Elements of other types are kept as text: ["x",1,true] gives "x", "1", "true".
    for (const base::json::Value& e : v->array()) {
      out.push_back(base::json::FormatV(e));
    }
    return out;
  }
  // An empty text must return before the split, which would give one empty part; "a,,b" does keep
  // its empty middle part.
  if (!v->is_string() || v->string_value().empty()) return out;
  for (std::string_view part : base::Split(v->string_value(), ',')) {
    out.emplace_back(part);
  }
  return out;
}

bool Bool(const ConfigMap& config, std::string_view key) {
  const base::json::Value* v = config.Find(key);
  return v != nullptr && v->is_bool() && v->bool_value();
}

bool Has(const ConfigMap& config, std::string_view key) {
  return config.Find(key) != nullptr;
}

}  // namespace quorvane::kind
