/*
 * Turns lists of small setter closures into the settings that points are built and decoded under.
 * Each option captures its argument and writes it when GetCfg runs it against a leased record.
 * Records are recycled through one process-wide pool, so a lease starts from what Reset left, plus
 * a fresh default encoding, plus the caller's options in order.
 */
#include "src/point/option.h"

#include <algorithm>

#include "src/point/category.h"

namespace quorvane::point {
namespace {

base::Pool<Cfg>& CfgPool() {
  // Never destroyed: leases may end during process exit.
  static auto* pool = new base::Pool<Cfg>(
      [] { return std::make_unique<Cfg>(); }, [](Cfg& c) { c.Reset(); });
  return *pool;
}

std::vector<Key> ToVector(std::span<const Key> keys) {
  return std::vector<Key>(keys.begin(), keys.end());
}

}  // namespace

// Must cover every member of Cfg: one left out would carry a caller's value into the next lease.
// Clearing the key lists matters most, as their options append.
void Cfg::Reset() {
  timestamp = -1;
  clock = &base::SystemClock();
  extra_tags.clear();
  precision = Precision::kNanosecond;
  precheck = true;
  key_sorted = false;
  enable_dot_in_key = true;
  enable_str_field = true;
  enable_u64_field = true;
  enc = DefaultEncoding();
  callback = nullptr;
  max_tags = kDefaultMaxTags;
  max_fields = kDefaultMaxFields;
  max_tag_key_len = kDefaultMaxTagKeyLen;
  max_field_key_len = kDefaultMaxFieldKeyLen;
  max_tag_val_len = kDefaultMaxTagValLen;
  max_field_val_len = kDefaultMaxFieldValLen;
  max_measurement_len = kDefaultMaxMeasurementLen;
  disabled_keys.clear();
  required_keys.clear();
}

Option WithTime(SysTime t) {
  const int64_t ns = t.time_since_epoch().count();
  return [ns](Cfg& c) { c.timestamp = ns; };
}

Option WithTimestamp(int64_t unix_nano) {
  return [unix_nano](Cfg& c) { c.timestamp = unix_nano; };
}

Option WithClock(const base::Clock& clock) {
  return [clock = &clock](Cfg& c) { c.clock = clock; };
}

Option WithPrecision(Precision p) {
  return [p](Cfg& c) { c.precision = p; };
}

Option WithDotInKey(bool on) {
  return [on](Cfg& c) { c.enable_dot_in_key = on; };
}

Option WithStrField(bool on) {
  return [on](Cfg& c) { c.enable_str_field = on; };
}

Option WithMaxFieldValLen(int64_t n) {
  return [n](Cfg& c) { c.max_field_val_len = n; };
}

// The closure owns the keys and copies them out on each run, so one option can serve many records.
// Applying it twice to one record lists the keys twice.
Option WithDisabledKeys(std::vector<Key> keys) {
  return [keys = std::move(keys)](Cfg& c) {
    c.disabled_keys.insert(c.disabled_keys.end(), keys.begin(), keys.end());
  };
}

Option WithRequiredKeys(std::vector<Key> keys) {
  return [keys = std::move(keys)](Cfg& c) {
    c.required_keys.insert(c.required_keys.end(), keys.begin(), keys.end());
  };
}

// The length limit equals the pool default, so it matters only after an earlier option changed it.
std::vector<Option> DefaultObjectOptions() {
  return {
      WithDisabledKeys(ToVector(DisabledKeysByCategory(Category::kObject))),
      WithMaxFieldValLen(kDefaultMaxFieldValLen),
      WithDotInKey(false),
      WithRequiredKeys(ToVector(RequiredKeysByCategory(Category::kObject))),
  };
}

std::vector<Option> CommonLoggingOptions() { return {WithDotInKey(false)}; }

std::vector<Option> DefaultLoggingOptions() {
  std::vector<Option> opts = CommonLoggingOptions();
  opts.push_back(
      WithDisabledKeys(ToVector(DisabledKeysByCategory(Category::kLogging))));
  opts.push_back(WithMaxFieldValLen(kDefaultMaxFieldValLen));
  opts.push_back(
      WithRequiredKeys(ToVector(RequiredKeysByCategory(Category::kLogging))));
  return opts;
}

// Dots are already on by default; stating it here undoes an earlier WithDotInKey(false).
std::vector<Option> DefaultMetricOptions() {
  return {WithStrField(false), WithDotInKey(true)};
}

CfgLease GetCfg(std::span<const Option> opts) {
  CfgLease cfg = CfgPool().Get();
  // An idle record was reset when it came back; the default encoding may
  // have been set since.
  cfg->enc = DefaultEncoding();
  // For single values the last option wins: WithDotInKey(false) then WithDotInKey(true) leaves
  // dots enabled. Key lists accumulate instead.
  for (const Option& opt : opts) {
    if (opt) opt(*cfg);
  }
  return cfg;
}

// The span only borrows the list's array, which outlives this call.
CfgLease GetCfg(std::initializer_list<Option> opts) {
  return GetCfg(std::span<const Option>(opts.begin(), opts.size()));
}

}  // namespace quorvane::point
