#pragma once

// Construction settings (`Cfg`), their options and option sets, and the
// pool they come from. `NewPoint`, which builds under them, is in
// new_point.h.
//
// A caller never makes a `Cfg`: `GetCfg` leases one from a process-wide
// pool with the options applied in order, and the lease puts it back reset
// to the defaults when it ends, so no construction sees another's options.
//
// Thread-safety: the pool is thread-safe; a leased `Cfg` belongs to one
// thread until the lease ends.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/pool.h"
#include "src/base/result.h"
#include "src/point/key.h"
#include "src/point/kvs.h"
#include "src/point/point.h"
#include "src/point/settings.h"
#include "src/point/val.h"

namespace quorvane::point {

// Per-point hook of a decoder: the point to keep (nullopt drops it), or an
// error.
using Callback = std::function<base::Result<std::optional<Point>>(Point)>;

// Default limits. Every limit is a count of bytes or items; 0 or less
// switches that check off.
inline constexpr int64_t kDefaultMaxTags = 256;
inline constexpr int64_t kDefaultMaxFields = 1024;
inline constexpr int64_t kDefaultMaxTagKeyLen = 256;
inline constexpr int64_t kDefaultMaxFieldKeyLen = 256;
inline constexpr int64_t kDefaultMaxTagValLen = 1024;
inline constexpr int64_t kDefaultMaxFieldValLen = 32 * 1024 * 1024;
inline constexpr int64_t kDefaultMaxMeasurementLen = 1024;

struct Cfg {
  // Time of a new point in Unix nanoseconds; negative means "now".
  int64_t timestamp = -1;
  // Where "now" comes from, for points built or decoded without a time.
  // Never null.
  const base::Clock* clock = &base::SystemClock();
  // Tags added to every new point that lacks their key.
  KVs extra_tags;
  Precision precision = Precision::kNanosecond;
  bool precheck = true;
  bool key_sorted = false;
  bool enable_dot_in_key = true;
  bool enable_str_field = true;
  bool enable_u64_field = true;
  Encoding enc = DefaultEncoding();
  Callback callback;
  int64_t max_tags = kDefaultMaxTags;
  int64_t max_fields = kDefaultMaxFields;
  int64_t max_tag_key_len = kDefaultMaxTagKeyLen;
  int64_t max_field_key_len = kDefaultMaxFieldKeyLen;
  int64_t max_tag_val_len = kDefaultMaxTagValLen;
  int64_t max_field_val_len = kDefaultMaxFieldValLen;
  int64_t max_measurement_len = kDefaultMaxMeasurementLen;
  std::vector<Key> disabled_keys;
  std::vector<Key> required_keys;

  // Every setting back to its default; lists emptied (storage kept).
  void Reset();
};

using Option = std::function<void(Cfg&)>;

Option WithTime(SysTime t);
Option WithTimestamp(int64_t unix_nano);
// "Now" read from `clock`, which must outlive every use of the settings.
Option WithClock(const base::Clock& clock);
Option WithPrecision(Precision p);
Option WithDotInKey(bool on);
Option WithStrField(bool on);
Option WithMaxFieldValLen(int64_t n);
// Append to the key lists.
Option WithDisabledKeys(std::vector<Key> keys);
Option WithRequiredKeys(std::vector<Key> keys);

// Option sets by data category; a fresh list on every call.
std::vector<Option> DefaultObjectOptions();
std::vector<Option> DefaultLoggingOptions();
std::vector<Option> CommonLoggingOptions();
std::vector<Option> DefaultMetricOptions();

// A leased `Cfg`; ending the lease resets it and returns it to the pool.
using CfgLease = base::Pool<Cfg>::Lease;

// A `Cfg` from the pool (or a new one) with the options applied in order,
// empty ones skipped.
CfgLease GetCfg(std::span<const Option> opts);
CfgLease GetCfg(std::initializer_list<Option> opts = {});
// Ends the lease early.
inline void PutCfg(CfgLease cfg) { cfg.reset(); }

}  // namespace quorvane::point
