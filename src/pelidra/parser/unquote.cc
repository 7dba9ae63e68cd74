/*
 * Turns quoted source text into the string it denotes. Unquote strips the outer quotes and returns
 * the body as it stands when it is backquoted or holds neither a backslash nor its own quote. Any
 * other body goes through one left-to-right loop, whose index ReadHex also advances for hex
 * escapes. UnquoteMultiline decodes no escapes.
 */
#include "src/pelidra/parser/unquote.h"

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::pelidra::parser {

namespace {

// Reads `n` hexadecimal digits at body[*i].
bool ReadHex(std::string_view body, size_t* i, int n, uint32_t* out) {
  // The subtraction cannot wrap, because Unquote never moves the index beyond body.size(). On
  // failure *i and *out keep their old values, since both are written only after the last digit.
  if (body.size() - *i < static_cast<size_t>(n)) return false;
  uint32_t v = 0;
  for (int k = 0; k < n; ++k) {
    const int d = base::HexDigitValue(body[*i + k]);
    if (d < 0) return false;
    // For "41" v is 4, then 4 * 16 + 1 = 65. Eight digits exactly fill the 32 bits.
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *i += n;
  *out = v;
  return true;
}

}  // namespace

base::Result<std::string> Unquote(std::string_view s) {
  // The size test must come first: front() and back() need a nonempty view, and a lone quote would
  // match itself.
  if (s.size() < 2 || s.front() != s.back()) return base::ErrSyntax;
  const char q = s.front();
  const std::string_view body = s.substr(1, s.size() - 2);
  if (q == '`') {
    if (body.find('`') != std::string_view::npos) return base::ErrSyntax;
    return std::string(body);
  }
  if (q != '"' && q != '\'') return base::ErrSyntax;
  // Only a raw newline byte is refused here; the escape \n passes. Backquoted bodies have already
  // returned, so they may span lines.
  if (body.find('\n') != std::string_view::npos) return base::ErrSyntax;
  if (body.find('\\') == std::string_view::npos &&
      body.find(q) == std::string_view::npos) {
    return std::string(body);
  }

  std::string out;
  // No escape yields more bytes than it takes up, so the body size is an upper bound for the
  // output.
  out.reserve(body.size());
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == q) return base::ErrSyntax;
    if (c != '\\') {
      // Bytes of multi-byte characters and invalid bytes alike are copied.
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i == body.size()) return base::ErrSyntax;
    const char e = body[i++];
    switch (e) {
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        uint32_t v = static_cast<uint32_t>(e - '0');
        // The case label consumed the first digit, and exactly two more must follow: \101 gives 1,
        // 8, then 65.
        for (int k = 0; k < 2; ++k) {
          if (i == body.size() || body[i] < '0' || body[i] > '7') {
            return base::ErrSyntax;
          }
          v = v * 8 + static_cast<uint32_t>(body[i++] - '0');
        }
        // Three octal digits reach 511, so \400 (256) would not fit in one byte.
        if (v > 255) return base::ErrSyntax;
        out.push_back(static_cast<char>(v));
        break;
      }
      case 'x': {
        uint32_t v;
        if (!ReadHex(body, &i, 2, &v)) return base::ErrSyntax;
        out.push_back(static_cast<char>(v));
        break;
      }
      case 'u':
      case 'U': {
        uint32_t v;
        if (!ReadHex(body, &i, e == 'u' ? 4 : 8, &v)) return base::ErrSyntax;
        // Surrogates cannot be written in UTF-8; the lexer refuses them too.
        if (!base::ValidRune(v)) return base::ErrSyntax;
        // Unlike \x and octal escapes, which append one raw byte, this appends the UTF-8 encoding.
        base::AppendRune(&out, v);
        break;
      }
      default:
        if (e == q) {
          out.push_back(q);
          break;
        }
        return base::ErrSyntax;
    }
  }
  return out;
}

base::Result<std::string> UnquoteMultiline(std::string_view s) {
  const size_t n = s.size();
  if (n < 6) return base::ErrSyntax;
  if (n == 6) return std::string();
  if (s[0] != s[n - 1] || s[1] != s[n - 2] || s[2] != s[n - 3]) {
    return base::ErrSyntax;
  }
  if (s[0] != '"' && s[0] != '\'') return base::ErrSyntax;
  // At least seven bytes remain possible here, so the body is never empty; with n = 7 it is the
  // single byte at index 3.
  return std::string(s.substr(3, n - 6));
}

}  // namespace quorvane::pelidra::parser
