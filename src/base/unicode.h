#pragma once

// Unicode classes and case mapping that the script built-ins need beside
// strings.h: upper-casing by the simple mappings, Go's letter and digit
// classes, and the Han script.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

namespace quorvane::base {

// Go's strings.ToUpper: simple Unicode upper-case mapping rune by rune;
// invalid bytes become U+FFFD.
void AppendUpper(std::string* out, std::string_view s);
std::string ToUpper(std::string_view s);

// Go's unicode.IsLetter (category L) and unicode.IsDigit (category Nd).
bool IsLetter(char32_t r);
bool IsDigit(char32_t r);

// True for characters of the Han script (unicode.Han).
bool IsHan(char32_t r);

}  // namespace quorvane::base
