/*
 * Converts between bytes and hexadecimal text. Both encoders end in AppendHex, while decoding
 * yields either the whole result or nothing.
 */
#include "src/base/hex.h"

namespace quorvane::base {

void AppendHex(std::string* out, std::string_view bytes) {
  out->reserve(out->size() + 2 * bytes.size());
  for (const char c : bytes) AppendHexByte(out, static_cast<unsigned char>(c));
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  AppendHex(&out, bytes);
  return out;
}

std::string HexEncode(std::span<const unsigned char> bytes) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()));
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexDigitValue(hex[2 * i]);
    const int lo = HexDigitValue(hex[2 * i + 1]);
    // One bad digit discards the bytes decoded so far.
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "5A", hi is 5 and lo is 10, giving 5 << 4 | 10 = 0x5a.
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace quorvane::base
