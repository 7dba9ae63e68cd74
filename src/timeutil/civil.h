#pragma once

// Calendar arithmetic of the proleptic Gregorian calendar, and `Time`, an
// instant as whole seconds and nanoseconds since the Unix epoch.
//
// Thread-safety: all functions are pure.

#include <cstdint>

namespace quorvane::timeutil {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kSecondsPerDay = 86'400;

// An instant. `nsec` always lies in [0, 1e9).
struct Time {
  int64_t sec = 0;
  int32_t nsec = 0;

  static constexpr Time FromUnixNano(int64_t ns) {
    int64_t s = ns / kNanosPerSecond;
    int64_t n = ns % kNanosPerSecond;
    if (n < 0) {
      n += kNanosPerSecond;
      --s;
    }
    return Time{s, static_cast<int32_t>(n)};
  }
  // Nanoseconds since the epoch. Instants outside the 64-bit nanosecond
  // range (before 1677 or after 2262) wrap around modulo 2^64, which keeps
  // the value deterministic without signed overflow.
  constexpr int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec) *
                                    static_cast<uint64_t>(kNanosPerSecond) +
                                static_cast<uint64_t>(nsec));
  }
  friend constexpr bool operator==(const Time&, const Time&) = default;
};

// Floor division and the matching non-negative remainder.
constexpr int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}
constexpr int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r != 0 && ((r < 0) != (b < 0)) ? r + b : r;
}

constexpr bool IsLeap(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days of `month` (1 to 12) in `year`.
int DaysIn(int month, int64_t year);

// Days before the first of `month` (1 to 12) in a year that is not leap.
int DaysBeforeMonth(int month);

// Days from 1970-01-01 to the given date. REQUIRES: month 1 to 12, and
// |year| below 10^12 (larger years go through `Date`).
int64_t DaysFromCivil(int64_t year, int month, int day);

// A calendar date with its day of the year (1 to 366) and weekday
// (0 Sunday to 6 Saturday).
struct CivilDate {
  int64_t year = 1970;
  int month = 1;
  int day = 1;
  int yday = 1;
  int weekday = 4;
};

// The date `days` days after 1970-01-01.
CivilDate CivilFromDays(int64_t days);

// The local calendar fields of an instant shown at `offset` seconds east of
// UTC.
struct CivilTime {
  CivilDate date;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int32_t nsec = 0;
};
CivilTime CivilFromTime(Time t, int32_t offset);

// The seconds of a civil time counted as if it were UTC, with every field
// normalised as calendar arithmetic does: a month of 13 is January of the
// next year, a day of 31 April is 1 May, 90 seconds are a minute and a half,
// negative values count back. `nsec` carries into the seconds and the
// remaining nanoseconds (0 to 1e9) go to `*nsec_out`. Values so large that
// the seconds leave 64 bits wrap around modulo 2^64 (no signed overflow).
int64_t CivilSeconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                     int64_t minute, int64_t second, int64_t nsec,
                     int32_t* nsec_out);

}  // namespace quorvane::timeutil
