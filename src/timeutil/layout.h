#pragma once

// Time texts in reference-time layouts: a layout is the text that the
// reference moment Mon Jan 2 15:04:05 MST 2006 (offset -07:00) shows in the
// wanted form. The elements are 2006 and 06 (year), January, Jan, 01 and 1
// (month), 02, _2 and 2 (day), 002 and __2 (day of the year), Monday and Mon
// (weekday), 15, 03 and 3 (hour), 04 and 4 (minute), 05 and 5 (second), a
// point or comma followed by 0s (fixed fraction) or 9s (trimmed fraction),
// PM and pm, MST (zone abbreviation), -0700, -07:00, -07, -070000,
// -07:00:00 (offset) and their Z forms (Z for a zero offset); every other
// character stands for itself.
//
// Reading: the whole text must be consumed; a space in the layout matches
// any run of spaces; names are matched without regard to case; a fraction
// after the seconds is accepted even when the layout has none; absent
// elements take year 0, January, day 1 and zero for the clock; a text
// without offset or zone abbreviation is read in the zone passed in; a
// value out of range is an error.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/timeutil/civil.h"
#include "src/timeutil/zone.h"

namespace quorvane::timeutil {

// Commonly used layouts.
inline constexpr std::string_view kLayoutANSIC = "Mon Jan _2 15:04:05 2006";
inline constexpr std::string_view kLayoutUnixDate =
    "Mon Jan _2 15:04:05 MST 2006";
inline constexpr std::string_view kLayoutRubyDate =
    "Mon Jan 02 15:04:05 -0700 2006";
inline constexpr std::string_view kLayoutRFC822 = "02 Jan 06 15:04 MST";
inline constexpr std::string_view kLayoutRFC822Z = "02 Jan 06 15:04 -0700";
inline constexpr std::string_view kLayoutRFC850 =
    "Monday, 02-Jan-06 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123 =
    "Mon, 02 Jan 2006 15:04:05 MST";
inline constexpr std::string_view kLayoutRFC1123Z =
    "Mon, 02 Jan 2006 15:04:05 -0700";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano =
    "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutKitchen = "3:04PM";
inline constexpr std::string_view kLayoutStamp = "Jan _2 15:04:05";
inline constexpr std::string_view kLayoutStampMilli = "Jan _2 15:04:05.000";
inline constexpr std::string_view kLayoutStampMicro = "Jan _2 15:04:05.000000";
inline constexpr std::string_view kLayoutStampNano =
    "Jan _2 15:04:05.000000000";

// Reads `value` in `layout`, in `zone` unless the text carries an offset or
// a zone abbreviation. Errors name the text, the layout and the element
// that failed, as in
//   parsing time "2021-13-01" as "2006-01-02": cannot parse ... / month out
//   of range
base::Result<Time> ParseInLocation(std::string_view layout,
                                   std::string_view value, const Zone& zone);

// The same reading without building an error text, for callers that try
// several layouts in turn.
bool TryParseInLocation(std::string_view layout, std::string_view value,
                        const Zone& zone, Time* out);

// Writes `t`, shown in `zone`, in `layout`.
void AppendFormat(std::string* out, std::string_view layout, Time t,
                  const Zone& zone);
std::string Format(std::string_view layout, Time t, const Zone& zone);

// English month and weekday names shared by the time texts.
std::string_view LongMonthName(int month);      // 1..12
std::string_view LongWeekdayName(int weekday);  // 0 (Sunday)..6

// Appends `s` in double quotes with `"` and `\` escaped and every byte of
// a control or non-ASCII character as \xNN, the quoting of time errors.
void AppendTimeQuote(std::string* out, std::string_view s);

}  // namespace quorvane::timeutil
