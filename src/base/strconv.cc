#include "src/base/strconv.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "src/base/hex.h"
#include "src/base/utf8.h"

namespace quorvane::base {

namespace {

char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// ---------------------------------------------------------------------------
// Errors in Go's NumError form.

Error NumError(std::string_view fn, std::string_view num,
               const ErrorSentinel& cause) {
  std::string msg = "strconv.";
  msg.append(fn).append(": parsing ");
  AppendQuote(&msg, num);
  msg.append(": ").append(cause.text);
  return Error::Wrap(std::move(msg), Error(cause));
}

Error BaseError(std::string_view fn, std::string_view num, int base) {
  std::string msg = "strconv.";
  msg.append(fn).append(": parsing ");
  AppendQuote(&msg, num);
  msg.append(": invalid base ").append(std::to_string(base));
  return Error::New(std::move(msg));
}

// Go's underscoreOK: underscores may only separate digits, or follow a base
// prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// ParseUint's core; `fn` names the public function for error texts.
// On a range error *range_error is set instead of returning a value.
Result<uint64_t> ParseUintImpl(std::string_view fn, std::string_view s,
                               std::string_view s0, int base) {
  if (s.empty()) return NumError(fn, s0, ErrSyntax);
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return BaseError(fn, s0, base);
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t cutoff = kMax / static_cast<uint64_t>(base) + 1;
  bool underscores = false;
  uint64_t n = 0;
  for (const char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return NumError(fn, s0, ErrSyntax);
    }
    if (d >= base) return NumError(fn, s0, ErrSyntax);
    if (n >= cutoff) return NumError(fn, s0, ErrRange);
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    if (n1 < n) return NumError(fn, s0, ErrRange);
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return NumError(fn, s0, ErrSyntax);
  return n;
}

// ---------------------------------------------------------------------------
// Float text.

// A decimal d[0..nd) × 10^(dp-nd), digits without leading or trailing zeros;
// zero is nd = dp = 0. This is the shape Go's formatter lays out.
struct Digits {
  const char* d;
  int nd;
  int dp;
};

// Reads std::to_chars output ("123.45", "1.2345e+02") of a non-negative
// value into `digits`, compacting the digits in place.
void ReadDigits(char* begin, char* end, Digits* digits) {
  char* w = begin;
  int point = -1;
  int exp = 0;
  for (char* p = begin; p < end; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      *w++ = c;
    } else if (c == '.') {
      point = static_cast<int>(w - begin);
    } else if (c == 'e') {
      ++p;
      bool neg = false;
      if (p < end && (*p == '+' || *p == '-')) neg = *p++ == '-';
      for (; p < end; ++p) exp = exp * 10 + (*p - '0');
      if (neg) exp = -exp;
      break;
    }
  }
  int nd = static_cast<int>(w - begin);
  if (point < 0) point = nd;
  int dp = point + exp;
  const char* d = begin;
  while (nd > 0 && *d == '0') {
    ++d;
    --nd;
    --dp;
  }
  while (nd > 0 && d[nd - 1] == '0') --nd;
  if (nd == 0) dp = 0;
  *digits = Digits{d, nd, dp};
}

void AppendExpDigits(std::string* out, int exp) {
  if (exp >= 100) {
    out->push_back(static_cast<char>('0' + exp / 100));
    exp %= 100;
  }
  out->push_back(static_cast<char>('0' + exp / 10));
  out->push_back(static_cast<char>('0' + exp % 10));
}

// Go's fmtE: -d.ddddde±dd
void FmtE(std::string* out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out->push_back('-');
  out->push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    const int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out->append(d.d + i, static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) out->push_back('0');
  }
  out->push_back(fmt);
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  AppendExpDigits(out, exp);
}

// Go's fmtF: -ddddddd.ddddd
void FmtF(std::string* out, bool neg, const Digits& d, int prec) {
  if (neg) out->push_back('-');
  if (d.dp > 0) {
    const int m = std::min(d.nd, d.dp);
    out->append(d.d, static_cast<size_t>(m));
    out->append(static_cast<size_t>(d.dp - m), '0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out->push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// `abs` is non-negative and finite; `value32` says whether the shortest text
// is that of a float32.
void AppendFloatImpl(std::string* out, double v, char fmt, int prec,
                     bool value32) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  if (fmt != 'e' && fmt != 'E' && fmt != 'f' && fmt != 'g' && fmt != 'G') {
    // Go's answer to an unknown verb.
    out->push_back('%');
    out->push_back(fmt);
    return;
  }
  const bool neg = std::signbit(v);
  const double abs = std::fabs(v);
  Digits digs{};
  // Shortest texts fit easily; fixed precisions may need up to ~330 + prec.
  char small[64];
  std::string big;
  const bool shortest = prec < 0;
  if (shortest) {
    const auto r = value32 ? std::to_chars(small, small + sizeof small,
                                           static_cast<float>(abs),
                                           std::chars_format::scientific)
                           : std::to_chars(small, small + sizeof small, abs,
                                           std::chars_format::scientific);
    ReadDigits(small, r.ptr, &digs);
    switch (fmt) {
      case 'e':
      case 'E':
        prec = std::max(digs.nd - 1, 0);
        break;
      case 'f':
        prec = std::max(digs.nd - digs.dp, 0);
        break;
      default:
        prec = digs.nd;
        break;
    }
  } else {
    if ((fmt == 'g' || fmt == 'G') && prec == 0) prec = 1;
    big.resize(static_cast<size_t>(prec) + 400);
    char* b = big.data();
    std::to_chars_result r;
    if (fmt == 'f') {
      r = std::to_chars(b, b + big.size(), abs, std::chars_format::fixed, prec);
    } else {
      // Significant digits: prec+1 for 'e', prec for 'g'.
      const int after_point = fmt == 'e' || fmt == 'E' ? prec : prec - 1;
      r = std::to_chars(b, b + big.size(), abs, std::chars_format::scientific,
                        after_point);
    }
    ReadDigits(b, r.ptr, &digs);
  }
  switch (fmt) {
    case 'e':
    case 'E':
      FmtE(out, neg, digs, prec, fmt);
      return;
    case 'f':
      FmtF(out, neg, digs, prec);
      return;
    default:
      break;
  }
  // 'g' / 'G': %e when the exponent is below -4 or at least the precision;
  // the shortest form decides with precision 6 ("1e+06"), not its length.
  int eprec = prec;
  if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
  if (shortest) eprec = 6;
  const int exp = digs.dp - 1;
  if (exp < -4 || exp >= eprec) {
    if (prec > digs.nd) prec = digs.nd;
    FmtE(out, neg, digs, prec - 1, fmt == 'g' ? 'e' : 'E');
    return;
  }
  if (prec > digs.dp) prec = digs.nd;
  FmtF(out, neg, digs, std::max(prec - digs.dp, 0));
}

// encoding/json writes "1e-07" as "1e-7".
void TrimJSONExponent(std::string* out, size_t start) {
  const size_t n = out->size();
  if (n - start >= 4 && (*out)[n - 4] == 'e' && (*out)[n - 3] == '-' &&
      (*out)[n - 2] == '0') {
    (*out)[n - 2] = (*out)[n - 1];
    out->pop_back();
  }
}

// ---------------------------------------------------------------------------
// Float reading.

// Go's special(): optional sign then "inf"/"infinity", or "nan" without a
// sign, case-insensitive. Returns the bytes consumed, 0 when not special.
size_t ReadSpecial(std::string_view s, double* v) {
  if (s.empty()) return 0;
  auto common_prefix = [](std::string_view a, std::string_view lower_word) {
    size_t n = 0;
    while (n < a.size() && n < lower_word.size() &&
           Lower(a[n]) == lower_word[n]) {
      ++n;
    }
    return n;
  };
  double sign = 1;
  size_t nsign = 0;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = common_prefix(s, "infinity");
      if (n > 3 && n < 8) n = 3;
      if (n == 3 || n == 8) {
        *v = sign * std::numeric_limits<double>::infinity();
        return nsign + n;
      }
      return 0;
    }
    case 'n':
    case 'N':
      if (common_prefix(s, "nan") == 3) {
        *v = std::numeric_limits<double>::quiet_NaN();
        return 3;
      }
      return 0;
    default:
      return 0;
  }
}

// Go's readFloat: checks the syntax of the longest prefix of `s` that forms
// a number and rewrites it without sign, point or underscores as
// "<digits>e<exp>" (decimal) or "<hexdigits>p<exp>" (hex) for the
// correctly rounding converters. Returns the bytes consumed, 0 on bad
// syntax.
size_t ReadFloat(std::string_view s, std::string* canon, bool* neg, bool* hex) {
  size_t i = 0;
  bool underscores = false;
  *neg = false;
  *hex = false;
  if (i >= s.size()) return 0;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    *neg = true;
    ++i;
  }
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    i += 2;
    exp_char = 'p';
    *hex = true;
  }
  bool saw_dot = false, saw_digits = false;
  int64_t nd = 0, dp = 0;
  canon->clear();
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (saw_dot) break;
      saw_dot = true;
      dp = nd;
      continue;
    }
    if ((c >= '0' && c <= '9') ||
        (*hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw_digits = true;
      canon->push_back(c);
      ++nd;
      continue;
    }
    break;
  }
  if (!saw_digits) return 0;
  if (!saw_dot) dp = nd;
  int64_t e = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ++i;
    if (i >= s.size()) return 0;
    int64_t esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
    }
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return 0;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (*hex) {
    return 0;  // Hex floats need a 'p' exponent.
  }
  if (underscores && !UnderscoreOK(s.substr(0, i))) return 0;
  // value = 0.digits × base^dp; written as digits × base^(dp - nd). Hex
  // digits count four bits each against a binary exponent.
  const int64_t scale = *hex ? 4 : 1;
  const int64_t exp = (dp - nd) * scale + e;
  canon->push_back(exp_char);
  canon->append(std::to_string(exp));
  return i;
}

// ---------------------------------------------------------------------------
// Quoting.

// Go's appendEscapedRune for quote '"' (or '\'' in Unquote's tests).
void AppendEscapedRune(std::string* out, char32_t r, char quote,
                       bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out->push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    AppendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out->append("\\u");
    for (int shift = 12; shift >= 0; shift -= 4) {
      out->push_back(kLowerHexDigits[(r >> shift) & 0xF]);
    }
  } else {
    out->append("\\U");
    for (int shift = 28; shift >= 0; shift -= 4) {
      out->push_back(kLowerHexDigits[(r >> shift) & 0xF]);
    }
  }
}

void AppendQuoteWith(std::string* out, std::string_view s, bool ascii_only) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  while (!s.empty()) {
    const DecodedRune dr = DecodeRune(s);
    if (dr.width == 1 && dr.rune == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out->append("\\x");
      AppendHexByte(out, b);
    } else {
      AppendEscapedRune(out, dr.rune, '"', ascii_only);
    }
    s.remove_prefix(dr.width);
  }
  out->push_back('"');
}

// Go's UnquoteChar. On success advances `s` and sets rune/multibyte.
bool UnquoteChar(std::string_view* s, char quote, char32_t* value,
                 bool* multibyte) {
  std::string_view& in = *s;
  if (in.empty()) return false;
  const char c = in[0];
  *multibyte = false;
  if (c == quote && (quote == '\'' || quote == '"')) return false;
  if (static_cast<unsigned char>(c) >= 0x80) {
    const DecodedRune dr = DecodeRune(in);
    *value = dr.rune;
    *multibyte = true;
    in.remove_prefix(dr.width);
    return true;
  }
  if (c != '\\') {
    *value = static_cast<unsigned char>(c);
    in.remove_prefix(1);
    return true;
  }
  if (in.size() <= 1) return false;
  const char e = in[1];
  in.remove_prefix(2);
  switch (e) {
    case 'a':
      *value = '\a';
      return true;
    case 'b':
      *value = '\b';
      return true;
    case 'f':
      *value = '\f';
      return true;
    case 'n':
      *value = '\n';
      return true;
    case 'r':
      *value = '\r';
      return true;
    case 't':
      *value = '\t';
      return true;
    case 'v':
      *value = '\v';
      return true;
    case 'x':
    case 'u':
    case 'U': {
      const size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (in.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; ++j) {
        const int x = HexDigitValue(in[j]);
        if (x < 0) return false;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      in.remove_prefix(n);
      if (e == 'x') {
        *value = v;  // A single byte, possibly not UTF-8.
        return true;
      }
      if (!ValidRune(v)) return false;
      *value = v;
      *multibyte = true;
      return true;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      char32_t v = static_cast<char32_t>(e - '0');
      if (in.size() < 2) return false;
      for (size_t j = 0; j < 2; ++j) {
        if (in[j] < '0' || in[j] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(in[j] - '0');
      }
      in.remove_prefix(2);
      if (v > 255) return false;
      *value = v;
      return true;
    }
    case '\\':
      *value = '\\';
      return true;
    case '\'':
    case '"':
      if (e != quote) return false;
      *value = static_cast<char32_t>(e);
      return true;
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------
// Base64.

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<uint8_t, 256> MakeBase64DecodeMap() {
  std::array<uint8_t, 256> m{};
  for (auto& x : m) x = 0xFF;
  for (int i = 0; i < 64; ++i) {
    m[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<uint8_t>(i);
  }
  return m;
}
constexpr std::array<uint8_t, 256> kBase64Decode = MakeBase64DecodeMap();

Error CorruptInput(size_t offset) {
  return Error::New("illegal base64 data at input byte " +
                    std::to_string(offset));
}

struct PrintRange {
  char32_t lo, hi;
};
constexpr PrintRange kPrintRanges[] = {
#include "src/base/print_table.inc"
};

}  // namespace

// ---------------------------------------------------------------------------
// Public functions.

Result<uint64_t> ParseUint(std::string_view s, int base) {
  return ParseUintImpl("ParseUint", s, s, base);
}

Result<int64_t> ParseInt(std::string_view s, int base) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return NumError(kFn, s, ErrSyntax);
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  Result<uint64_t> un = ParseUintImpl(kFn, s, s0, base);
  if (!un.ok()) return un.error();
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && *un >= kCutoff) return NumError(kFn, s0, ErrRange);
  if (neg && *un > kCutoff) return NumError(kFn, s0, ErrRange);
  // Two's complement negation in unsigned arithmetic: -2^63 has no positive
  // counterpart.
  return static_cast<int64_t>(neg ? uint64_t{0} - *un : *un);
}

bool ReadIntLiteral(std::string_view s, int64_t* value) {
  *value = 0;
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  unsigned base = 10;
  if (body.size() >= 3 && body[0] == '0') {
    const char p = Lower(body[1]);
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 10;
    if (base != 10) body.remove_prefix(2);
  }
  uint64_t n = 0;
  bool digits = false, underscores = false, overflow = false;
  for (const char c : body) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return false;
    }
    if (d >= base) return false;
    digits = true;
    if (overflow) continue;
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) {
      overflow = true;
    } else {
      n = n * base + d;
    }
  }
  if (!digits || (underscores && !UnderscoreOK(s))) return false;
  constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;
  if (neg) {
    *value = overflow || n >= kMinMagnitude
                 ? std::numeric_limits<int64_t>::min()
                 : -static_cast<int64_t>(n);
  } else {
    *value = overflow || n >= kMinMagnitude
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(n);
  }
  return true;
}

Result<double> ParseFloat(std::string_view s) {
  constexpr std::string_view kFn = "ParseFloat";
  double v;
  if (const size_t n = ReadSpecial(s, &v); n > 0) {
    if (n != s.size()) return NumError(kFn, s, ErrSyntax);
    return v;
  }
  // Fast path for plain decimal text, which is what nearly every caller
  // reads: sign, digits, point and exponent only.
  {
    std::string_view body = s;
    const bool minus = !body.empty() && body[0] == '-';
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      body.remove_prefix(1);
    }
    // A byte loop: the set search of the library calls a search per byte.
    const auto plain = [](std::string_view t) {
      for (char c : t) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' ||
              c == '+' || c == '-')) {
          return false;
        }
      }
      return true;
    };
    if (!body.empty() &&
        ((body[0] >= '0' && body[0] <= '9') || body[0] == '.') && plain(body)) {
      const auto r = std::from_chars(body.data(), body.data() + body.size(), v,
                                     std::chars_format::general);
      if (r.ec == std::errc() && r.ptr == body.data() + body.size()) {
        return minus ? -v : v;
      }
    }
  }
  std::string canon;
  bool neg, hex;
  const size_t n = ReadFloat(s, &canon, &neg, &hex);
  if (n == 0 || n != s.size()) return NumError(kFn, s, ErrSyntax);
  const auto r = std::from_chars(
      canon.data(), canon.data() + canon.size(), v,
      hex ? std::chars_format::hex : std::chars_format::scientific);
  if (r.ec == std::errc::result_out_of_range) {
    // Overflow or underflow: strtod tells which and yields the subnormal or
    // zero Go returns without error for underflow.
    std::string c = hex ? "0x" + canon : canon;
    errno = 0;
    v = std::strtod(c.c_str(), nullptr);
    if (std::isinf(v)) return NumError(kFn, s, ErrRange);
  } else if (r.ec != std::errc() || r.ptr != canon.data() + canon.size()) {
    return NumError(kFn, s, ErrSyntax);
  }
  return neg ? -v : v;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" ||
      s == "False") {
    return false;
  }
  return NumError("ParseBool", s, ErrSyntax);
}

std::string FormatFloat(double v, char fmt, int prec) {
  std::string out;
  AppendFloatImpl(&out, v, fmt, prec, false);
  return out;
}

void AppendFloat(std::string* out, double v, char fmt, int prec) {
  AppendFloatImpl(out, v, fmt, prec, false);
}

std::string FormatFloat32(float v, char fmt, int prec) {
  std::string out;
  AppendFloatImpl(&out, static_cast<double>(v), fmt, prec, true);
  return out;
}

std::string FormatFloatV(double v) { return FormatFloat(v, 'g', -1); }

void AppendFloatJSON(std::string* out, double v, bool pad_exponent) {
  const double abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) fmt = 'e';
  const size_t start = out->size();
  AppendFloatImpl(out, v, fmt, -1, false);
  if (fmt == 'e' && !pad_exponent) TrimJSONExponent(out, start);
}

void AppendFloat32JSON(std::string* out, float v, bool pad_exponent) {
  const float abs = std::fabs(v);
  char fmt = 'f';
  if (abs != 0 && (abs < 1e-6f || abs >= 1e21f)) fmt = 'e';
  const size_t start = out->size();
  AppendFloatImpl(out, static_cast<double>(v), fmt, -1, true);
  if (fmt == 'e' && !pad_exponent) TrimJSONExponent(out, start);
}

std::string FormatInt(int64_t v) { return std::to_string(v); }
std::string FormatUint(uint64_t v) { return std::to_string(v); }

bool IsPrint(char32_t r) {
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    return false;
  }
  const auto* end = std::end(kPrintRanges);
  const auto* it = std::upper_bound(
      std::begin(kPrintRanges), end, r,
      [](char32_t x, const PrintRange& pr) { return x < pr.lo; });
  if (it == std::begin(kPrintRanges)) return false;
  --it;
  return r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoteWith(&out, s, false);
  return out;
}

void AppendQuote(std::string* out, std::string_view s) {
  AppendQuoteWith(out, s, false);
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuoteWith(&out, s, true);
  return out;
}

void AppendQuoteRune(std::string* out, char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  out->push_back('\'');
  AppendEscapedRune(out, r, '\'', false);
  out->push_back('\'');
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(&out, r);
  return out;
}

std::string FormatU(char32_t r, bool with_char) {
  std::string out = "U+";
  int digits = 4;
  while (digits < 8 && (static_cast<uint32_t>(r) >> (4 * digits)) != 0) {
    ++digits;
  }
  for (int i = digits - 1; i >= 0; --i) {
    out.push_back(kUpperHexDigits[(static_cast<uint32_t>(r) >> (4 * i)) & 0xF]);
  }
  if (with_char && r <= kMaxRune && IsPrint(r)) {
    out.append(" '");
    AppendRune(&out, r);
    out.push_back('\'');
  }
  return out;
}

Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return ErrSyntax;
  const char quote = in[0];
  const size_t close = in.find(quote, 1);
  if (close == std::string_view::npos) return ErrSyntax;
  const size_t end = close + 1;  // Right after the first closing quote.
  if (quote == '`') {
    if (end != in.size()) return ErrSyntax;
    std::string out;
    // Carriage returns are dropped from raw strings.
    for (size_t i = 1; i + 1 < end; ++i) {
      if (in[i] != '\r') out.push_back(in[i]);
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return ErrSyntax;
  const std::string_view first = in.substr(0, end);
  if (first.find('\\') == std::string_view::npos &&
      first.find('\n') == std::string_view::npos) {
    const std::string_view body = in.substr(1, end - 2);
    bool valid;
    if (quote == '"') {
      valid = ValidUTF8(body);
    } else {
      const DecodedRune dr = DecodeRune(body);
      valid = dr.width + 2 == end && dr.width > 0 &&
              (dr.rune != kRuneError || dr.width != 1);
    }
    if (valid) {
      if (end != in.size()) return ErrSyntax;
      return std::string(body);
    }
  }
  std::string out;
  out.reserve(in.size());
  std::string_view rest = in.substr(1);
  while (!rest.empty() && rest[0] != quote) {
    if (rest[0] == '\n') return ErrSyntax;
    char32_t r;
    bool multibyte;
    if (!UnquoteChar(&rest, quote, &r, &multibyte)) return ErrSyntax;
    if (r < 0x80 || !multibyte) {
      out.push_back(static_cast<char>(r));
    } else {
      AppendRune(&out, r);
    }
    if (quote == '\'') break;
  }
  // An empty rune literal ('') is no rune at all.
  if (rest.empty() || rest[0] != quote ||
      (quote == '\'' && out.empty() && rest.data() == in.data() + 1)) {
    return ErrSyntax;
  }
  rest.remove_prefix(1);
  if (!rest.empty()) return ErrSyntax;
  return out;
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  AppendBase64(&out, data);
  return out;
}

namespace {

// Twelve input bytes become sixteen symbols per step: the bytes are spread
// into 6-bit indices with shuffles and multiplies, then each index is moved
// to its symbol by the offset of its alphabet range. Reads 16 bytes per
// step, so the caller stops while fewer than 16 remain.
__attribute__((target("ssse3"))) size_t EncodeBase64Ssse3(
    const unsigned char* p, size_t n, char* d) {
  const __m128i spread =
      _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m128i offsets = _mm_setr_epi8(
      'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
      '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t i = 0;
  for (; i + 16 <= n; i += 12, d += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i hi =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                        _mm_set1_epi32(0x04000040));
    const __m128i lo =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                        _mm_set1_epi32(0x01000010));
    const __m128i indices = _mm_or_si128(hi, lo);
    // Range of each index: 0..25 -> 13, 26..51 -> 0, 52..61 -> 1..10,
    // 62 -> 11, 63 -> 12; the offset table is addressed by that range.
    __m128i range = _mm_subs_epu8(indices, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), indices);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i symbols =
        _mm_add_epi8(_mm_shuffle_epi8(offsets, range), indices);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), symbols);
  }
  return i;
}

// The vector units the base64 steps use, asked once.
struct Cpu {
  bool ssse3 = __builtin_cpu_supports("ssse3");
  bool avx2 = __builtin_cpu_supports("avx2");
};
const Cpu& Features() {
  static const Cpu cpu;
  return cpu;
}

}  // namespace

void AppendBase64(std::string* out, std::string_view data) {
  // Batches carry payloads of megabytes as base64 inside their JSON, so the
  // output is sized once and written through a pointer.
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  const size_t n = data.size();
  const size_t old_size = out->size();
  out->resize(old_size + (n + 2) / 3 * 4);
  char* d = out->data() + old_size;
  size_t i = 0;
  if (n >= 16 && Features().ssse3) {
    i = EncodeBase64Ssse3(p, n, d);
    d += i / 3 * 4;
  }
  for (; i + 3 <= n; i += 3, d += 4) {
    const uint32_t v =
        uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    d[0] = kBase64Alphabet[(v >> 18) & 0x3F];
    d[1] = kBase64Alphabet[(v >> 12) & 0x3F];
    d[2] = kBase64Alphabet[(v >> 6) & 0x3F];
    d[3] = kBase64Alphabet[v & 0x3F];
  }
  const size_t rem = n - i;
  if (rem == 0) return;
  uint32_t v = uint32_t{p[i]} << 16;
  if (rem == 2) v |= uint32_t{p[i + 1]} << 8;
  d[0] = kBase64Alphabet[(v >> 18) & 0x3F];
  d[1] = kBase64Alphabet[(v >> 12) & 0x3F];
  d[2] = rem == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
  d[3] = '=';
}

namespace {

// Thirty-two symbols become twenty-four bytes per step. A symbol is valid
// when the class bit of its high nibble is clear in the mask of its low
// nibble; its value is the symbol plus an offset chosen by its high nibble
// ('/' shares the high nibble of '+' and is told apart by comparison). The
// 6-bit values are merged pairwise by multiply-adds and the three bytes of
// each group of four moved to the front. Stops before the first step that
// holds any other byte, so that the exact loops see it; reads 32 bytes and
// writes 32 per step, so the caller keeps that much room on both sides.
__attribute__((target("avx2"))) size_t DecodeBase64Avx2(const unsigned char* p,
                                                        size_t n, char* d) {
  const __m256i lut_lo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
      0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
      0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll = _mm256_setr_epi8(
      0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
      -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i gather =
      _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                       2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 32 <= n; i += 32, d += 24) {
    const __m256i in =
        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i lo = _mm256_and_si256(in, nibble);
    const __m256i bad = _mm256_and_si256(_mm256_shuffle_epi8(lut_lo, lo),
                                         _mm256_shuffle_epi8(lut_hi, hi));
    if (!_mm256_testz_si256(bad, bad)) break;
    const __m256i roll = _mm256_shuffle_epi8(
        lut_roll, _mm256_add_epi8(_mm256_cmpeq_epi8(in, slash), hi));
    const __m256i values = _mm256_add_epi8(in, roll);
    const __m256i pairs =
        _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups =
        _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), bytes);
  }
  return i;
}

}  // namespace

// Go's StdEncoding.DecodeString, including its tolerance of '\r' and '\n'
// anywhere and its error offsets.
Result<std::string> Base64Decode(std::string_view src) {
  std::string out;
  size_t si = 0;
  // Whole quanta of four alphabet symbols take the fast paths; padding,
  // newlines and errors go through the exact loop below from where they
  // stop.
  {
    out.resize(src.size() / 4 * 3);
    char* d = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(src.data());
    // Sixteen symbols of margin: the last quantum is never taken and each
    // step's 32-byte store stays inside the output.
    if (src.size() >= 48 && Features().avx2) {
      si = DecodeBase64Avx2(p, src.size() - 16, d);
      d += si / 4 * 3;
    }
    // The last quantum may hold padding: leave it to the exact loop.
    while (si + 4 < src.size()) {
      const uint8_t a = kBase64Decode[p[si]], b = kBase64Decode[p[si + 1]],
                    c = kBase64Decode[p[si + 2]], e = kBase64Decode[p[si + 3]];
      if (((a | b | c | e) & 0xC0) != 0) break;  // 0xFF marks a non-symbol
      const uint32_t val = uint32_t{a} << 18 | uint32_t{b} << 12 |
                           uint32_t{c} << 6 | uint32_t{e};
      d[0] = static_cast<char>(val >> 16);
      d[1] = static_cast<char>(val >> 8);
      d[2] = static_cast<char>(val);
      d += 3;
      si += 4;
    }
    out.resize(static_cast<size_t>(d - out.data()));
  }
  auto is_newline = [](char c) { return c == '\n' || c == '\r'; };
  while (si < src.size()) {
    uint8_t dbuf[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool done = false;
    for (int j = 0; j < 4; ++j) {
      if (src.size() == si) {
        if (j == 0) return out;
        // Standard encoding requires padding, so a short quantum is bad.
        return CorruptInput(si - static_cast<size_t>(j));
      }
      const char in = src[si++];
      const uint8_t d = kBase64Decode[static_cast<unsigned char>(in)];
      if (d != 0xFF) {
        dbuf[j] = d;
        continue;
      }
      if (is_newline(in)) {
        --j;
        continue;
      }
      if (in != '=') return CorruptInput(si - 1);
      // Padding: only after two or three symbols.
      if (j == 0 || j == 1) return CorruptInput(si - 1);
      if (j == 2) {
        while (si < src.size() && is_newline(src[si])) ++si;
        if (si == src.size()) return CorruptInput(src.size());
        if (src[si] != '=') return CorruptInput(si - 1);
        ++si;
      }
      while (si < src.size() && is_newline(src[si])) ++si;
      if (si < src.size()) return CorruptInput(si);  // Trailing garbage.
      dlen = j;
      done = true;
      break;
    }
    const uint32_t val = uint32_t{dbuf[0]} << 18 | uint32_t{dbuf[1]} << 12 |
                         uint32_t{dbuf[2]} << 6 | uint32_t{dbuf[3]};
    out.push_back(static_cast<char>(val >> 16));
    if (dlen >= 3) out.push_back(static_cast<char>(val >> 8));
    if (dlen >= 4) out.push_back(static_cast<char>(val));
    if (done) break;
  }
  return out;
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time: log lines are mostly ASCII.
    while (s.size() - i >= 8) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune dr = DecodeRune(s.substr(i));
    if (dr.width == 1) return false;
    i += dr.width;
  }
  return true;
}

}  // namespace quorvane::base
