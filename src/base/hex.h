#pragma once

// Hexadecimal digits both ways, so that identifiers, digests, escapes and
// number texts all spell and read a nibble the same way.
//
// Thread-safety: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorvane::base {

// The digits of the sixteen nibble values, indexed by value.
inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of the hexadecimal digit `c` (either case), or -1 when `c` is
// not one.
constexpr int HexDigitValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}
constexpr int HexDigitValue(char c) {
  return HexDigitValue(static_cast<char32_t>(static_cast<unsigned char>(c)));
}

// Appends the two lower-case digits of the byte `b`, high nibble first.
inline void AppendHexByte(std::string* out, unsigned char b) {
  out->push_back(kLowerHexDigits[b >> 4]);
  out->push_back(kLowerHexDigits[b & 0xF]);
}

// Appends each byte of `bytes` as two lower-case digits, high nibble first.
void AppendHex(std::string* out, std::string_view bytes);

// `bytes` as 2 * size lower-case digits, high nibble first.
std::string HexEncode(std::string_view bytes);
std::string HexEncode(std::span<const unsigned char> bytes);

// The bytes that the digits `hex` (either case, two a byte) spell, or
// nullopt when `hex` has an odd length or a character that is no digit.
std::optional<std::string> HexDecode(std::string_view hex);

}  // namespace quorvane::base
