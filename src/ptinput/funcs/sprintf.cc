/*
 * Expands a printf-like format over dynamically typed values. FormatValues scans the format,
 * builds one Spec per directive and hands the next value to FormatOne, which switches on the
 * value's kind and passes integers, floats and strings to their own formatters. Those build an
 * unpadded body and finish in Pad, where the width is applied. Lists and maps recurse with the
 * same Spec, so flags and width act on the elements and not on the brackets. There is no error
 * return: bad verbs, missing values and left-over values become marker text in the result.
 */
#include "src/ptinput/funcs/sprintf.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "src/base/hex.h"
#include "src/base/strconv.h"
#include "src/base/utf8.h"

namespace quorvane::ptinput::funcs {

namespace {

using pelidra::ast::DType;
using pelidra::ast::Value;
using pelidra::engine::runtime::Varb;

// Lists and maps nested deeper than this print "..." (a script can make a
// list that holds itself).
constexpr int kMaxDepth = 64;

// One parsed directive. Width and precision use -1 for "not given", which differs from 0: "%f"
// gets six decimals, "%.0f" none. A default Spec is a plain %v, which BadVerb and the EXTRA list
// rely on.
struct Spec {
  bool minus = false;
  bool plus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Widths count characters, not bytes, so a two-byte letter fills one column.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(base::DecodeRune(s).width);
    ++n;
  }
  return n;
}

// Pads `body` to the width. `numeric_sign` is the length of a sign or
// prefix that zero padding goes after.
void Pad(std::string* out, const Spec& spec, std::string_view body,
         size_t sign_len = 0, bool zero_ok = true) {
  const size_t n = RuneCount(body);
  // The width is a minimum and a longer body is not cut. The negative test must come first,
  // because -1 cast to size_t would become a huge width.
  if (spec.width < 0 || n >= static_cast<size_t>(spec.width)) {
    out->append(body);
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width) - n;
  if (spec.minus) {
    out->append(body);
    out->append(fill, ' ');
  } else if (spec.zero && zero_ok) {
    // With width 6, body "-42" and sign_len 1 this gives "-00042"; without the split the zeros
    // would land before the sign.
    out->append(body.substr(0, sign_len));
    out->append(fill, '0');
    out->append(body.substr(sign_len));
  } else {
    out->append(fill, ' ');
    out->append(body);
  }
}

std::string_view TypeName(DType kind) {
  switch (kind) {
    case DType::kBool:
      return "bool";
    case DType::kInt:
      return "int64";
    case DType::kFloat:
      return "float64";
    case DType::kStr:
      return "string";
    case DType::kList:
      return "[]interface {}";
    case DType::kMap:
      return "map[string]interface {}";
    default:
      return "<nil>";
  }
}

// Declared early because BadVerb and FormatOne call each other.
void FormatOne(std::string* out, const Spec& spec, const Value& raw, int depth);

// The float's default text: shortest, exponent form below 1e-4 and from
// 1e21 on.
std::string FloatV(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  const double a = std::fabs(f);
  // Zero is excluded by hand, since it is also below 1e-4 and would otherwise print in exponent
  // form.
  if (a != 0 && (a < 1e-4 || a >= 1e21)) return base::FormatFloat(f, 'e', -1);
  return base::FormatFloat(f, 'f', -1);
}

// The value is printed with a default Spec. FormatOne accepts 'v' for each kind, so this call
// cannot come back here for the same value.
void BadVerb(std::string* out, char verb, const Value& v, DType kind,
             int depth) {
  out->append("%!");
  out->push_back(verb);
  out->push_back('(');
  if (kind == DType::kNil || kind == DType::kInvalid) {
    out->append("<nil>");
  } else {
    out->append(TypeName(kind));
    out->push_back('=');
    FormatOne(out, Spec{}, v, depth + 1);
  }
  out->push_back(')');
}

void FormatInt(std::string* out, const Spec& spec, int64_t v) {
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64 correct: its magnitude,
  // 9223372036854775808, does not fit in an int64.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  int base = 10;
  const char* digits = base::kLowerHexDigits;
  std::string prefix;
  switch (spec.verb) {
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16;
      digits = base::kUpperHexDigits;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8;
      prefix = "0o";
      break;
    case 'b':
      base = 2;
      break;
    default:
      break;
  }
  std::string num;
  // Digits come out lowest first and are inserted at the front. The do-while makes zero print "0"
  // and not an empty text.
  do {
    num.insert(num.begin(), digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  } while (u != 0);
  if (spec.prec >= 0) {
    // Precision is a minimum digit count: "%.5d" of 42 gives "00042". Precision 0 with value 0
    // leaves no digits at all.
    if (spec.prec == 0 && v == 0) num.clear();
    if (num.size() < static_cast<size_t>(spec.prec)) {
      num.insert(0, static_cast<size_t>(spec.prec) - num.size(), '0');
    }
  }
  // The octal prefix only promises a leading zero, so it is dropped when the digits already have
  // one: "%#o" of 0 gives "0", and "%#.4o" of 8 gives "0010".
  if (prefix == "0" && !num.empty() && num[0] == '0') prefix.clear();
  std::string body;
  if (neg) {
    body = "-";
  } else if (spec.plus) {
    body = "+";
  } else if (spec.space) {
    body = " ";
  }
  body += prefix;
  // Measured after the prefix is added, so zero padding goes behind both: "%#06x" of 255 gives
  // "0x00ff".
  const size_t sign_len = body.size();
  body += num;
  // An explicit precision turns zero padding off: "%08.3d" of 5 is five blanks and "005".
  Pad(out, spec, body, sign_len, spec.prec < 0);
}

void FormatFloat(std::string* out, const Spec& spec, double f) {
  std::string body;
  switch (spec.verb) {
    case 'v':
      body = FloatV(f);
      break;
    case 'f':
    case 'F':
      body = base::FormatFloat(f, 'f', spec.prec < 0 ? 6 : spec.prec);
      break;
    case 'e':
    case 'E':
      body = base::FormatFloat(f, spec.verb, spec.prec < 0 ? 6 : spec.prec);
      break;
    case 'g':
    case 'G':
      // Unlike 'f' and 'e', a missing precision is passed on as -1 and does not become 6.
      body = base::FormatFloat(f, spec.verb, spec.prec);
      break;
    default:
      return;
  }
  // Infinities keep their sign, NaN shows one only when asked; neither is
  // padded with zeros.
  const bool special = std::isnan(f) || std::isinf(f);
  if (special) {
    body = std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf");
    if (std::isnan(f) && (spec.plus || spec.space)) {
      body.insert(0, spec.plus ? "+" : " ");
    } else if (f > 0 && spec.space && !spec.plus) {
      // The body is "+Inf" at this point, so the blank replaces the plus sign and gives " Inf".
      body[0] = ' ';
    }
  } else if (body[0] != '-') {
    if (spec.plus) {
      body.insert(0, "+");
    } else if (spec.space) {
      body.insert(0, " ");
    }
  }
  const size_t sign_len =
      !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')
          ? 1
          : 0;
  Pad(out, spec, body, sign_len, !special);
}

void FormatStr(std::string* out, const Spec& spec, std::string_view s) {
  switch (spec.verb) {
    case 'v':
    case 's': {
      // Cut before padding, so the width applies to the shortened text. For 'q' the cut also comes
      // before quoting, so the quotes do not use up precision.
      if (spec.prec >= 0) s = base::TruncateRunes(s, spec.prec);
      Pad(out, spec, s);
      return;
    }
    case 'q': {
      if (spec.prec >= 0) s = base::TruncateRunes(s, spec.prec);
      Pad(out, spec, spec.plus ? base::QuoteToASCII(s) : base::Quote(s), 0,
          false);
      return;
    }
    default: {  // 'x' or 'X'
      const char* digits =
          spec.verb == 'X' ? base::kUpperHexDigits : base::kLowerHexDigits;
      size_t n = s.size();
      // For hex output the precision counts input bytes, not characters or printed digits.
      if (spec.prec >= 0 && static_cast<size_t>(spec.prec) < n) {
        n = static_cast<size_t>(spec.prec);
      }
      std::string body;
      for (size_t i = 0; i < n; ++i) {
        // For "hi", "%x" gives "6869", "% x" gives "68 69", "%#x" gives "0x6869" and "%# x" gives
        // "0x68 0x69".
        if (spec.space && i > 0) body.push_back(' ');
        if (spec.sharp && (spec.space || i == 0)) {
          body.append(spec.verb == 'X' ? "0X" : "0x");
        }
        // A plain char may be signed; bytes from 0x80 up would then give negative indexes into the
        // digit table.
        const auto b = static_cast<unsigned char>(s[i]);
        body.push_back(digits[b >> 4]);
        body.push_back(digits[b & 15]);
      }
      Pad(out, spec, body, 0, false);
      return;
    }
  }
}

void FormatOne(std::string* out, const Spec& spec, const Value& raw,
               int depth) {
  auto [v, kind] = pelidra::ast::DectDataType(raw);
  // The top-level value has depth 0 and each nesting adds one. This stops the recursion for a list
  // that contains itself.
  if (depth > kMaxDepth) {
    out->append("...");
    return;
  }
  const char verb = spec.verb;
  switch (kind) {
    case DType::kBool:
      if (verb != 'v' && verb != 't') break;
      Pad(out, spec, std::get<bool>(v) ? "true" : "false", 0, false);
      return;
    case DType::kInt: {
      const int64_t i = std::get<int64_t>(v);
      switch (verb) {
        case 'v':
        case 'd':
        case 'x':
        case 'X':
        case 'o':
        case 'O':
        case 'b':
          FormatInt(out, spec, i);
          return;
        case 'c':
        case 'q':
        case 'U': {
          // The range is tested before the cast. Otherwise 4294967361 (2^32 + 65) would be cut
          // down to 65 and print as "A".
          const char32_t r =
              i < 0 || i > base::kMaxRune ? base::kRuneError
                                          : static_cast<char32_t>(i);
          std::string body;
          if (verb == 'c') {
            base::AppendRune(&body, r);
          } else if (verb == 'q') {
            body = base::QuoteRune(r);
          } else {
            body = base::FormatU(r, spec.sharp);
          }
          Pad(out, spec, body, 0, false);
          return;
        }
        default:
          break;
      }
      break;
    }
    case DType::kFloat: {
      const char* ok = "vfFeEgG";
      if (std::string_view(ok).find(verb) == std::string_view::npos) break;
      FormatFloat(out, spec, std::get<double>(v));
      return;
    }
    case DType::kStr:
      if (verb != 'v' && verb != 's' && verb != 'q' && verb != 'x' &&
          verb != 'X') {
        break;
      }
      FormatStr(out, spec, std::get<std::string>(v));
      return;
    case DType::kList: {
      const auto& list = std::get<pelidra::ast::ListRef>(v);
      out->push_back('[');
      // A null list prints "[]", like an empty one; a null map likewise prints "map[]".
      if (list != nullptr) {
        for (size_t i = 0; i < list->size(); ++i) {
          if (i > 0) out->push_back(' ');
          // A verb that does not fit is reported per element: "%d" of a list holding "a" gives
          // "[%!d(string=a)]".
          FormatOne(out, spec, (*list)[i], depth + 1);
        }
      }
      out->push_back(']');
      return;
    }
    case DType::kMap: {
      const auto& map = std::get<pelidra::ast::MapRef>(v);
      out->append("map[");
      if (map != nullptr) {
        bool first = true;
        for (const auto& [key, value] : *map) {
          if (!first) out->push_back(' ');
          first = false;
          // The key is wrapped as a Value and takes the same spec, so %q quotes string keys as
          // well as string values.
          FormatOne(out, spec, Value(key), depth + 1);
          out->push_back(':');
          FormatOne(out, spec, value, depth + 1);
        }
      }
      out->push_back(']');
      return;
    }
    default:
      // Nil fits only %v; with another verb BadVerb writes, for example, "%!d(<nil>)".
      if (verb == 'v') {
        Pad(out, spec, "<nil>", 0, false);
        return;
      }
      break;
  }
  BadVerb(out, verb, v, kind, depth);
}

// Reads a decimal number at `*i`; -1 when there is none.
int ReadNum(std::string_view f, size_t* i) {
  if (*i >= f.size() || f[*i] < '0' || f[*i] > '9') return -1;
  int n = 0;
  while (*i < f.size() && f[*i] >= '0' && f[*i] <= '9') {
    // Digits beyond the limit are still consumed but no longer added, so n stays at 9,999,999 or
    // less and cannot overflow.
    if (n < 1'000'000) n = n * 10 + (f[*i] - '0');
    ++*i;
  }
  return n;
}

}  // namespace

std::string FormatValues(std::string_view f, std::span<const Varb> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  // Index of the next unused value. A '*' takes one as well as the verb, so "%*d" uses two. It can
  // run past the end, hence the range comparisons below.
  size_t next = 0;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    Spec spec;
    for (; i < f.size(); ++i) {
      const char c = f[i];
      if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '#') {
        spec.sharp = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        // Minus beats zero in either order: here when it came first, in the '-' branch when it
        // comes later.
        spec.zero = !spec.minus;
      } else {
        break;
      }
    }
    bool bad_width = false;
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (next < args.size() && args[next].dtype == DType::kInt) {
        int64_t w = std::get<int64_t>(args[next].value);
        if (w < 0) {
          spec.minus = true;
          spec.zero = false;
          w = -w;
        }
        spec.width = w > 1'000'000 ? 1'000'000 : static_cast<int>(w);
      } else {
        bad_width = true;
      }
      // The value is used up even when it was no integer, so the verb takes the one after it.
      ++next;
    } else {
      spec.width = ReadNum(f, &i);
    }
    bool bad_prec = false;
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size() && args[next].dtype == DType::kInt) {
          const int64_t p = std::get<int64_t>(args[next].value);
          spec.prec = p < 0 ? -1 : (p > 1'000'000 ? 1'000'000 : static_cast<int>(p));
        } else {
          bad_prec = true;
        }
        ++next;
      } else {
        spec.prec = ReadNum(f, &i);
        // A dot without digits means precision 0, not "not given".
        if (spec.prec < 0) spec.prec = 0;
      }
    }
    if (bad_width) out.append("%!(BADWIDTH)");
    if (bad_prec) out.append("%!(BADPREC)");
    // The format ended inside a directive, so "100%" gives "100%!(NOVERB)". Unused values are
    // still listed after the loop.
    if (i >= f.size()) {
      out.append("%!(NOVERB)");
      break;
    }
    const base::DecodedRune d = base::DecodeRune(f.substr(i));
    i += d.width;
    // "%%" takes no value; flags and width before the second '%' are read and dropped.
    if (d.rune == '%') {
      out.push_back('%');
      continue;
    }
    // Spec holds the verb in one char, so a verb outside ASCII is reported here. It still uses up
    // a value if there is one.
    if (d.rune >= 0x80 || d.width != 1) {
      out.append("%!");
      base::AppendRune(&out, d.rune);
      out.append(next < args.size() ? "(BADVERB)" : "(MISSING)");
      if (next < args.size()) ++next;
      continue;
    }
    spec.verb = static_cast<char>(d.rune);
    if (next >= args.size()) {
      out.append("%!");
      out.push_back(spec.verb);
      out.append("(MISSING)");
      continue;
    }
    FormatOne(&out, spec, args[next].value, 0);
    ++next;
  }
  // For example "%d" with 1 and 2 gives "1%!(EXTRA int64=2)".
  if (next < args.size()) {
    out.append("%!(EXTRA ");
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out.append(", ");
      auto [v, kind] = pelidra::ast::DectDataType(args[k].value);
      if (kind == DType::kNil || kind == DType::kInvalid) {
        out.append("<nil>");
        continue;
      }
      out.append(TypeName(kind));
      out.push_back('=');
      FormatOne(&out, Spec{}, v, 1);
    }
    out.push_back(')');
  }
  return out;
}

}  // namespace quorvane::ptinput::funcs
