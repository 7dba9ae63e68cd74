#pragma once

// Typed capture values and the two conversions every reader of captures
// shares: trimming a captured text and casting it to its declared kind.
//
// Thread-safety: all functions are pure.

#include <cstdint>
#include <string_view>
#include <variant>

namespace quorvane::grok {

// The declared kind of a capture slot.
enum class ValueKind : uint8_t { kString = 0, kInt = 1, kFloat = 2, kBool = 3 };

// A typed capture: a text (a view into the matched line), a signed 64-bit
// integer, a 64-bit float or a bool; monostate stands for no value.
using CaptureValue =
    std::variant<std::monostate, std::string_view, int64_t, double, bool>;

// The zero value of a kind: empty text, 0, 0.0 or false.
CaptureValue ZeroValue(ValueKind kind);

// The text without leading and trailing Unicode white space; returned as it
// is, without work, when both ends are ASCII and not white space.
std::string_view TrimMatch(std::string_view text);

// The typed value of a text: kString the text itself; kInt an integer
// literal (decimal even with leading zeros, 0x/0o/0b prefixes, underscores
// between digits; out of range gives the nearest limit); kFloat a decimal
// or hexadecimal float, inf, infinity or nan (too large gives ±Inf); kBool
// true only for 1, t, T, TRUE, true and True. Text that does not convert
// gives the kind's zero value; a kind outside the four gives monostate.
CaptureValue CastValue(std::string_view text, ValueKind kind);

}  // namespace quorvane::grok
