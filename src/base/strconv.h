#pragma once

// Number and text conversions that reproduce Go's strconv and fmt texts byte
// for byte, because stored data, peers and error messages depend on them.
//
// Thread-safety: all functions are pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"

namespace quorvane::base {

// Error identities of the number readers ("invalid syntax",
// "value out of range"); the full text is Go's, for example
//   strconv.ParseInt: parsing "12a": invalid syntax
inline constexpr ErrorSentinel ErrSyntax{"invalid syntax"};
inline constexpr ErrorSentinel ErrRange{"value out of range"};

// Go's strconv.ParseInt / ParseUint with bit size 64 and the given base
// (0 = infer from prefix, as Go does, underscores allowed only then).
Result<int64_t> ParseInt(std::string_view s, int base = 10);
Result<uint64_t> ParseUint(std::string_view s, int base = 10);
// The integer reading of typed log captures and of script casts: an
// optional sign, then decimal digits, or 0x/0X, 0o/0O, 0b/0B followed by
// digits of that base, with single underscores between digits and after a
// prefix (Go's literal rules). Unlike Go's base-0 reading, a leading zero
// keeps the number decimal, because zero-padded fields in logs ("010",
// "08") mean ten and eight, not octal. False (and *value 0) for any other
// text, spaces included; a number beyond the int64 range is true with
// *value at the nearest limit.
bool ReadIntLiteral(std::string_view s, int64_t* value);
// Go's strconv.ParseFloat(s, 64): decimal and hexadecimal ("0x1.8p3") forms,
// "inf", "+Inf", "infinity", "nan" in any case, underscores between digits as
// in Go literals ("1_000.5"). A value too large for float64 is an ErrRange
// error (Go also hands back ±Inf with it); one too small silently becomes ±0
// or a subnormal, as in Go.
Result<double> ParseFloat(std::string_view s);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// Go's strconv.FormatFloat(v, fmt, prec, 64) for fmt 'e', 'E', 'f', 'g', 'G';
// prec -1 is the shortest text that reads back to the same value.
std::string FormatFloat(double v, char fmt, int prec);
void AppendFloat(std::string* out, double v, char fmt, int prec);
// Same with bit size 32: the value is first narrowed to float and the
// shortest text is the one that reads back to that float.
std::string FormatFloat32(float v, char fmt, int prec);

// fmt's %v of a float64, which is FormatFloat(v, 'g', -1): exponent form
// when the decimal exponent is below -4 or 6 and above ("1e+06", "1.5e-05").
std::string FormatFloatV(double v);

// encoding/json's text for a finite float64: 'f' form, or 'e' form without
// a padded exponent when |v| < 1e-6 or |v| >= 1e21 (v != 0). With
// `pad_exponent` the 'e' form keeps strconv's exponent of at least two
// digits ("1e-07" instead of "1e-7"), as some JSON encoders write it.
// REQUIRES: v is finite.
void AppendFloatJSON(std::string* out, double v, bool pad_exponent = false);
// The same for a float32 (shortest text of the float32, thresholds compared
// in float32).
// REQUIRES: v is finite.
void AppendFloat32JSON(std::string* out, float v, bool pad_exponent = false);

std::string FormatInt(int64_t v);
std::string FormatUint(uint64_t v);

// Go's strconv.Quote (fmt's %q of a string): double quotes, \a \b \f \n \r
// \t \v \\ \" escapes, \xNN for bytes of invalid UTF-8, \uNNNN/\UNNNNNNNN
// for non-printable runes; printable Unicode stays as it is.
std::string Quote(std::string_view s);
void AppendQuote(std::string* out, std::string_view s);
// Go's strconv.IsPrint: letters, marks, numbers, punctuation, symbols
// (Unicode 15.0) and the ASCII space.
bool IsPrint(char32_t r);
// Go's strconv.QuoteToASCII.
std::string QuoteToASCII(std::string_view s);
// Go's strconv.QuoteRune (fmt's %q of a character code): single quotes,
// the same escapes as Quote with \' for the quote; a code that is no valid
// rune (a surrogate, above U+10FFFF) is quoted as U+FFFD.
std::string QuoteRune(char32_t r);
void AppendQuoteRune(std::string* out, char32_t r);
// fmt's %U of a character code ("U+0041": "U+" and at least four upper-case
// hex digits) or, with `with_char`, %#U ("U+0041 'A'": the character follows
// in single quotes, unescaped, when it is a printable rune).
std::string FormatU(char32_t r, bool with_char);
// Go's strconv.Unquote for "..." `...` and '...' forms.
Result<std::string> Unquote(std::string_view s);

// Standard base64 with padding (Go's base64.StdEncoding).
std::string Base64Encode(std::string_view data);
void AppendBase64(std::string* out, std::string_view data);
// Error text as Go's: "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// True when `s` is valid UTF-8 as Go's utf8.ValidString decides it
// (no surrogates, no overlong forms, nothing above U+10FFFF).
bool ValidUTF8(std::string_view s);

}  // namespace quorvane::base
