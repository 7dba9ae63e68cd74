#pragma once

// Backslash escapes of line-protocol names: a backslash before a comma, a
// double quote, a space or an equals sign. Other backslashes are ordinary
// bytes and pass through unchanged.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

namespace quorvane::escape {

// True when some backslash is directly followed by a comma, a double quote,
// a space or an equals sign.
bool IsEscaped(std::string_view b);

// Appends `b` to `*dst`, dropping the backslash of each escaped pair (left
// to right); other backslashes stay.
void AppendUnescaped(std::string* dst, std::string_view b);

// `b` with every escaped pair turned into its byte.
std::string Unescape(std::string_view b);

// `text` with a backslash before each comma, double quote, space and equals
// sign.
std::string String(std::string_view text);

}  // namespace quorvane::escape
