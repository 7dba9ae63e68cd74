#pragma once

// Byte-level readers of dates, times, numbers and log levels, shared by the
// token parsers and the log-line runners. Each takes a line and a start
// position and either consumes one fixed shape, giving the position after
// it, or refuses. None searches, backtracks or allocates; where they are
// stricter than the grok pattern of the same shape, a refusal only makes
// the caller decline.
//
// Thread-safety: all functions are pure; the tables are constant.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace quorvane::grok::match {

// English month names and abbreviations, compared case-sensitively.
inline constexpr std::array<std::string_view, 23> kMonthNames = {
    "Jan",     "January", "Feb",      "February", "Mar",       "March",
    "Apr",     "April",   "May",      "Jun",      "June",      "Jul",
    "July",    "Aug",     "August",   "Sep",      "September", "Oct",
    "October", "Nov",     "November", "Dec",      "December"};

// Log-level words, each accepted in lower case, upper case or with only
// its first letter in upper case.
inline constexpr std::array<std::string_view, 18> kLogLevelWords = {
    "alert",   "trace",    "debug", "notice", "info",  "warn",
    "warning", "war",      "err",   "er",     "error", "crit",
    "cri",     "critical", "fatal", "severe", "emerg", "emergency"};

constexpr bool IsAsciiDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether `text` is one of kMonthNames.
bool IsMonthName(std::string_view text);

// One or two digits (exactly two unless `one_digit_allowed`, greedily two
// when there are) whose value lies in low..high. No backtracking: "13" for
// 1..12 is refused, not read as "1".
bool ConsumeTwoDigitRange(std::string_view line, size_t* pos, int low, int high,
                          bool one_digit_allowed);
// Exactly two digits whose value lies in low..high.
bool ConsumeCanonicalTwoDigitRange(std::string_view line, size_t* pos, int low,
                                   int high);
// Two digits, and two more when both next bytes are digits.
bool ConsumeOneOrTwoYearChunks(std::string_view line, size_t* pos);
// Two digits up to 60, then optionally ",", "." or ":" and at least one
// digit.
bool ConsumeSecondValue(std::string_view line, size_t* pos);

// The end of each shape at `pos`, or none.
//
// Hour (one or two digits, 0..23), ":", minute (two digits), ":", second.
std::optional<size_t> ConsumeTimeOfDay(std::string_view line, size_t pos);
// One optional non-digit byte, then a time of day not followed by a digit.
std::optional<size_t> ConsumePatternTimeOfDay(std::string_view line,
                                              size_t pos);
// Date, "T" or space, hour, optional ":", minute, optional seconds and an
// optional zone ("Z" or a signed hour and minute).
std::optional<size_t> ConsumeTimestampISO8601(std::string_view line,
                                              size_t pos);
// Day/Month/Year:time and a signed run of digits; the fixed-width form
// DD/Mon/YYYY:HH:MM:SS +ZZZZ is tried first and ends after four zone digits.
std::optional<size_t> ConsumeHTTPDate(std::string_view line, size_t pos);
std::optional<size_t> ConsumeCanonicalHTTPDate(std::string_view line,
                                               size_t pos);

// Whole-text tests.
//
// [+-]digits[.digits] or .digits.
bool IsApacheNumber(std::string_view text);
// Jan .. Dec, first letter upper case, the other two lower case.
bool IsCanonicalMonthAbbrev(std::string_view text);
// `candidate` is `level` in lower case, upper case or with its first letter
// made upper case.
bool MatchesLogLevelCase(std::string_view level, std::string_view candidate);
// `candidate` matches one of kLogLevelWords that way.
bool IsLogLevelWord(std::string_view candidate);

}  // namespace quorvane::grok::match
