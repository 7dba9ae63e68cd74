#include "src/timeutil/civil.h"

namespace quorvane::timeutil {
namespace {

constexpr int kDaysBefore[13] = {0,   31,  59,  90,  120, 151, 181,
                                 212, 243, 273, 304, 334, 365};

// Days from 1970-01-01 to year-month-day in any integer type wide enough
// for the year (the era method: 400-year cycles of 146097 days).
template <typename I>
I DaysFromCivilT(I y, I m, I d) {
  y -= m <= 2 ? 1 : 0;
  const I era = (y >= 0 ? y : y - 399) / 400;
  const I yoe = y - era * 400;
  const I doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const I doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

using Int128 = __int128;

Int128 FloorDiv128(Int128 a, Int128 b) {
  Int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

int DaysIn(int month, int64_t year) {
  if (month == 2 && IsLeap(year)) return 29;
  return kDaysBefore[month] - kDaysBefore[month - 1];
}

int DaysBeforeMonth(int month) { return kDaysBefore[month - 1]; }

int64_t DaysFromCivil(int64_t year, int month, int day) {
  return DaysFromCivilT<int64_t>(year, month, day);
}

CivilDate CivilFromDays(int64_t days) {
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  out.yday = kDaysBefore[out.month - 1] + out.day +
             (out.month > 2 && IsLeap(out.year) ? 1 : 0);
  out.weekday = static_cast<int>(FloorMod(days + 4, 7));
  return out;
}

CivilTime CivilFromTime(Time t, int32_t offset) {
  // Instants come from 64-bit nanoseconds or parsed dates, so the shifted
  // seconds stay far inside 64 bits; the sum is unsigned only to keep a
  // hostile value from overflowing.
  const int64_t local = static_cast<int64_t>(static_cast<uint64_t>(t.sec) +
                                             static_cast<uint64_t>(offset));
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t sod = local - days * kSecondsPerDay;
  CivilTime out;
  out.date = CivilFromDays(days);
  out.hour = static_cast<int>(sod / 3600);
  out.minute = static_cast<int>(sod / 60 % 60);
  out.second = static_cast<int>(sod % 60);
  out.nsec = t.nsec;
  return out;
}

int64_t CivilSeconds(int64_t year, int64_t month, int64_t day, int64_t hour,
                     int64_t minute, int64_t second, int64_t nsec,
                     int32_t* nsec_out) {
  // 128 bits hold every intermediate value that 64-bit fields can produce
  // (|days| < 2^63 * 366, seconds below 2^100), so only the final narrowing
  // wraps.
  Int128 m = static_cast<Int128>(month) - 1;
  Int128 y = static_cast<Int128>(year) + FloorDiv128(m, 12);
  m -= FloorDiv128(m, 12) * 12;
  Int128 s = static_cast<Int128>(second) + FloorDiv128(nsec, kNanosPerSecond);
  int64_t rem = nsec % kNanosPerSecond;
  if (rem < 0) rem += kNanosPerSecond;
  *nsec_out = static_cast<int32_t>(rem);
  const Int128 total = DaysFromCivilT<Int128>(y, m + 1, 1) * kSecondsPerDay +
                       (static_cast<Int128>(day) - 1) * kSecondsPerDay +
                       static_cast<Int128>(hour) * 3600 +
                       static_cast<Int128>(minute) * 60 + s;
  return static_cast<int64_t>(static_cast<uint64_t>(total));
}

}  // namespace quorvane::timeutil
