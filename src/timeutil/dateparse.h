#pragma once

// The free-form date reader: dates as logs and people write them, in
// whatever common notation, without a layout.
//
// It reads, with an optional leading weekday name and an optional time:
// - numbers alone: Unix time of 10 digits (seconds, optionally with a
//   fraction), 13 (milliseconds), 16 (microseconds) or 19 (nanoseconds);
//   yyyymmdd, yyyymmddhhmm and yyyymmddhhmmss;
// - year first: 2021-03-07, 2021/3/7, 2021.03.07, 2021-Mar-07;
// - numeric with the year last, month first: 03/07/2021, 3-7-21, 03.07.2021
//   (a first number above 12 is refused, never read day first);
// - day and month name: 7 Mar 2021, 07-Mar-21, 27/Feb/2021:14:14:20;
// - month name first: Mar 7 2021, March 7th, 2021, and the year after the
//   time as in Sun Mar  7 09:05:02 2021;
// - a time after a space, "T", ":" or ",": 9:05, 09:05:02, 09:05:02.5 or
//   09:05:02,123456, optionally followed by AM or PM;
// - then an offset (Z, +08, +0800, +08:00, UTC+8, GMT-3) and/or a zone
//   abbreviation (UTC, CST, "(CST)"), in any order.
// A date without offset is read in the zone passed in; an abbreviation
// that zone does not use counts as UTC.
//
// Input is limited to kMaxFreeFormLen bytes.
//
// Thread-safety: all functions are pure.

#include <cstddef>
#include <string_view>

#include "src/base/result.h"
#include "src/timeutil/civil.h"
#include "src/timeutil/zone.h"

namespace quorvane::timeutil {

inline constexpr size_t kMaxFreeFormLen = 256;

base::Result<Time> ParseAny(std::string_view text, const Zone& zone);

}  // namespace quorvane::timeutil
