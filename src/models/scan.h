#pragma once

// Scanning and escaping routines of the line protocol, shared by the parser,
// the point object and the field iterator. They work on byte offsets into a
// text and never read outside it.
//
// Thread-safety: all functions are pure.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/error.h"

namespace quorvane::models {

// Space, tab and NUL.
constexpr bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == 0; }

// The first offset at or after `i` whose byte is not whitespace.
size_t SkipWhitespace(std::string_view buf, size_t i);

// The end offset of the bytes from `i` up to the first `stop` whose
// preceding byte is not a backslash, or the end of `buf`.
size_t ScanTo(std::string_view buf, size_t i, char stop);
// The same, also stopping at such a space.
size_t ScanToSpaceOr(std::string_view buf, size_t i, char stop);

// The end offset of one field value starting at `i`: a backslash before a
// double quote or a backslash passes as a pair, "[" and "]" outside quotes
// set and clear an in-array flag, a double quote toggles quoting, and a
// comma outside quotes and arrays (or the end) ends the value.
size_t ScanFieldValue(std::string_view buf, size_t i);

// The offset of the first `c` preceded by an even run of backslashes within
// `text`, or npos.
size_t NextUnescapedChar(std::string_view text, char c);
// The offset of the first `c` outside double-quoted stretches, or npos when
// there is none or a quoted stretch is not closed.
size_t NextUnnestedChar(std::string_view text, char c);

// Walks the fields text, calling `fn(raw_key, raw_value)` per field; a false
// answer ends the walk. A field whose "=" is missing or is the text's last
// byte ends it with "invalid value: field-key=<key>".
base::Error WalkFields(
    std::string_view fields,
    const std::function<bool(std::string_view, std::string_view)>& fn);
// The same walk with any callable, for hot paths.
template <typename Fn>
base::Error WalkFieldsWith(std::string_view fields, Fn&& fn);

// Escaping of measurements (comma, space), tags (comma, space, equals sign)
// and string field values (double quote, backslash).
std::string EscapeMeasurement(std::string_view in);
std::string UnescapeMeasurement(std::string_view in);
std::string EscapeTag(std::string_view in);
std::string UnescapeTag(std::string_view in);
std::string EscapeStringField(std::string_view in);
void AppendEscapedStringField(std::string* out, std::string_view in);
// Two backslashes give one, a backslash and a double quote give the double
// quote; everything else is copied.
std::string UnescapeStringField(std::string_view in);

base::Error InvalidFieldValueError(std::string_view key);

template <typename Fn>
base::Error WalkFieldsWith(std::string_view fields, Fn&& fn) {
  while (!fields.empty()) {
    size_t eq = ScanTo(fields, 0, '=');
    if (eq + 1 >= fields.size()) {
      return InvalidFieldValueError(fields.substr(0, eq));
    }
    std::string_view key = fields.substr(0, eq);
    fields.remove_prefix(eq + 1);
    size_t end = ScanFieldValue(fields, 0);
    if (!fn(key, fields.substr(0, end))) break;
    fields.remove_prefix(end < fields.size() ? end + 1 : end);
  }
  return {};
}

}  // namespace quorvane::models
