#pragma once

// Unicode-aware text helpers with Go's strings/unicode semantics, shared so
// that every package trims, blanks and lower-cases text the same way.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::base {

// Unicode White_Space (Go's unicode.IsSpace), so that names typed with
// full-width or no-break spaces count as blank.
bool IsSpace(char32_t r);

// True when `s` is empty or only white space; invalid bytes are not space.
bool IsBlank(std::string_view s);

// Go's strings.TrimSpace: leading and trailing white space removed.
std::string_view TrimSpace(std::string_view s);

// Go's strings.Trim: every leading and trailing rune that occurs in
// `cutset` removed. Runes are decoded as Go decodes them, an invalid byte
// being U+FFFD in both texts.
std::string_view Trim(std::string_view s, std::string_view cutset);

// Go's strings.Split with a one-byte separator: the parts between the
// separators, empty ones included; "" gives one empty part.
std::vector<std::string_view> Split(std::string_view s, char sep);

// Go's strings.ToLower: simple Unicode lower-case mapping rune by rune;
// invalid bytes become U+FFFD.
void AppendLower(std::string* out, std::string_view s);
std::string ToLower(std::string_view s);

// True when `name` may be an HTTP header name: one or more RFC 7230 token
// characters.
bool ValidHeaderName(std::string_view name);

// Go's textproto.CanonicalMIMEHeaderKey: the first letter and every letter
// after a '-' in upper case, the others in lower case ("user-agent" gives
// "User-Agent"); a name holding a byte that may not appear in a header name
// (a space, for instance) comes back unchanged.
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace quorvane::base
