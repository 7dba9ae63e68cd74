#pragma once

// The time value of line-protocol points: an instant in nanoseconds since
// the Unix epoch with the zone offset it is shown in, or the zero time
// (1 January of year 1, 00:00 UTC), which stands for "no time".
//
// Instants are held as a signed 64-bit nanosecond count, which covers every
// time the line protocol can carry (1677-09-21 to 2262-04-11). All
// arithmetic is overflow-checked.
//
// Thread-safety: `Time` is a value type; all functions are pure.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::models {

// Smallest and largest nanosecond count a point's time may have.
inline constexpr int64_t kMinNanoTime = INT64_MIN + 2;  // -9223372036854775806
inline constexpr int64_t kMaxNanoTime = INT64_MAX - 1;  // 9223372036854775806

// A time outside [kMinNanoTime, kMaxNanoTime], or whose computation from a
// timestamp overflowed.
inline constexpr base::ErrorSentinel ErrTimeOutOfRange{
    "time outside range -9223372036854775806 - 9223372036854775806"};

class Time {
 public:
  using Nanos = std::chrono::nanoseconds;
  using SysTime = std::chrono::sys_time<Nanos>;

  // The zero time.
  constexpr Time() = default;

  // The instant `unix_nano` nanoseconds after the epoch, shown in a zone
  // `offset` east of UTC.
  static constexpr Time FromUnixNano(
      int64_t unix_nano,
      std::chrono::seconds offset = std::chrono::seconds(0)) {
    Time t;
    t.nanos_ = unix_nano;
    t.offset_ = static_cast<int32_t>(offset.count());
    t.set_ = true;
    return t;
  }
  static constexpr Time FromSysTime(
      SysTime t, std::chrono::seconds offset = std::chrono::seconds(0)) {
    return FromUnixNano(t.time_since_epoch().count(), offset);
  }

  constexpr bool IsZero() const { return !set_; }
  // Nanoseconds since the epoch; 0 for the zero time.
  constexpr int64_t UnixNano() const { return nanos_; }
  constexpr SysTime ToSysTime() const { return SysTime(Nanos(nanos_)); }
  constexpr std::chrono::seconds ZoneOffset() const {
    return std::chrono::seconds(offset_);
  }

  // Rounds down to a multiple of `d` (counted from the zero time, which for
  // the units up to an hour is the same as from the epoch). `d` <= 0, the
  // zero time, and a result that a 64-bit count cannot hold leave it as is.
  Time Truncate(Nanos d) const;
  // The nearest multiple of `d` counted from the zero time, halfway rounding
  // up; the same exceptions as Truncate.
  Time Round(Nanos d) const;

  // Same instant (zones aside); two zero times are equal.
  constexpr bool Equal(const Time& o) const {
    return set_ == o.set_ && nanos_ == o.nanos_;
  }
  friend constexpr bool operator==(const Time&, const Time&) = default;

  // The time's own binary form (13 bytes: set flag, nanoseconds and zone
  // offset, big-endian) and its reader.
  void AppendBinary(std::string* out) const;
  static base::Result<Time> FromBinary(std::string_view b);

 private:
  int64_t nanos_ = 0;
  int32_t offset_ = 0;
  bool set_ = false;
};

// Nanoseconds per unit of a precision name: "h", "m", "s", "ms", "u"; every
// other name ("n", "ns" and the empty one included) counts as 1.
int64_t PrecisionMultiplier(std::string_view precision);

// A default time truncated for a precision name as the parser does it.
Time TruncateForPrecision(Time t, std::string_view precision);

// The instant `timestamp` units of `precision` after the epoch, in UTC;
// ErrTimeOutOfRange when the product overflows or lies outside the range.
base::Result<Time> SafeCalcTime(int64_t timestamp, std::string_view precision);

// ErrTimeOutOfRange when `t` lies outside the range, else the empty error.
base::Error CheckTime(Time t);

}  // namespace quorvane::models
