/*
 * Upper-cases UTF-8 text and sorts code points into letters, decimal digits and Han characters.
 * ASCII is settled by plain comparisons, and ICU's tables answer for the rest.
 */
#include "src/base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "src/base/utf8.h"

namespace quorvane::base {

void AppendUpper(std::string* out, std::string_view s) {
  out->reserve(out->size() + s.size());
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      out->push_back(b >= 'a' && b <= 'z' ? static_cast<char>(b - 32)
                                          : static_cast<char>(b));
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    AppendRune(out,
               static_cast<char32_t>(u_toupper(static_cast<UChar32>(d.rune))));
    s.remove_prefix(d.width);
  }
}

std::string ToUpper(std::string_view s) {
  std::string out;
  AppendUpper(&out, s);
  return out;
}

bool IsLetter(char32_t r) {
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). The neighbours stay out: '@' becomes 0x60
  // and '[' becomes 0x7B.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0;
}

bool IsDigit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

bool IsHan(char32_t r) {
  // The Han script starts at U+2E80, so lower code points skip the table lookup.
  if (r < 0x2E80) return false;
  UErrorCode err = U_ZERO_ERROR;
  return uscript_getScript(static_cast<UChar32>(r), &err) == USCRIPT_HAN &&
         U_SUCCESS(err);
}

}  // namespace quorvane::base
