#pragma once

// UTF-8 decoding with Go's rules (unicode/utf8): an invalid or truncated
// sequence, an overlong form, a surrogate or anything above U+10FFFF decodes
// as U+FFFD with width 1, so that callers can report the offending byte.
//
// Thread-safety: all functions are pure.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct DecodedRune {
  char32_t rune;
  // Bytes consumed; 0 only for empty input.
  size_t width;
};

// Decodes the rune starting at s[0].
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t need;
  char32_t r;
  unsigned char lo = 0x80, hi = 0xBF;  // Allowed range of the second byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // Overlong.
    if (b0 == 0xED) hi = 0x9F;  // Surrogates.
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // Overlong.
    if (b0 == 0xF4) hi = 0x8F;  // Above U+10FFFF.
  } else {
    return {kRuneError, 1};
  }
  if (s.size() < need) {
    // A truncated sequence still reports only its first byte as bad.
    return {kRuneError, 1};
  }
  for (size_t i = 1; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return {kRuneError, 1};
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

// Decodes the rune ending at the end of `s`, as Go's DecodeLastRune: an
// invalid or incomplete ending decodes as U+FFFD with width 1.
inline DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  const DecodedRune d = DecodeRune(s.substr(start));
  if (d.width != s.size() - start) return {kRuneError, 1};
  return d;
}

// True for code points that UTF-8 may encode (not surrogates, <= U+10FFFF).
inline bool ValidRune(char32_t r) {
  return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF);
}

// Appends the UTF-8 form of `r`; invalid runes become U+FFFD, as in Go.
inline void AppendRune(std::string* out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// The first `n` runes of `s`, as fmt's precision cuts a string for %.Nq and
// %.Ns: an invalid byte counts as one rune.
inline std::string_view TruncateRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (; n > 0 && at < s.size(); --n) at += DecodeRune(s.substr(at)).width;
  return s.substr(0, at);
}

}  // namespace quorvane::base
