/*
 * Reads one token for a parser at a given position of a line. Consume chooses the route: a wrapped
 * parser checks its affixes around an inner call, address and host kinds have readers of their
 * own, and the rest go through Slice, which proposes one end, and Valid, which accepts or refuses
 * that proposal without trying a shorter one. ReadingUnsure and RefusalExact use the same kind and
 * context to tell a caller how far a result can be relied on. Tokens are views into the line, and
 * the only shared state is constant tables.
 */
#include "src/grok/match/parsers.h"

#include <array>
#include <cstring>

#include "src/base/utf8.h"
#include "src/grok/match/consumers.h"

namespace quorvane::grok::match {

namespace {

using Opt = std::optional<Token>;

// The tests here are ASCII ranges and ignore the locale, so a byte from 0x80 up is neither digit
// nor letter.
constexpr bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool IsLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr std::array<bool, 256> kWordBytes = [] {
  std::array<bool, 256> set{};
  // The counter is an int because an unsigned char would wrap before reaching 256 and the loop
  // would not end.
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    set[b] = IsDigit(b) || IsLetter(b) || b == '_';
  }
  return set;
}();
bool IsHex(unsigned char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Plain char may be signed, and a negative value would index the byte tables out of range. There
// is no bounds check, so callers test the position first.
unsigned char At(std::string_view s, size_t i) {
  return static_cast<unsigned char>(s[i]);
}

// The end is a position in the line, not a length. A start past the end of the line would make
// substr throw, which is why the entry points check it before any reader runs.
Opt Make(std::string_view line, size_t pos, size_t end) {
  return Token{end, line.substr(pos, end - pos)};
}

// Gives back the start itself when the first byte fails or the line has ended, so callers detect
// an empty run by comparing the two positions.
template <typename Pred>
size_t RunEnd(std::string_view line, size_t pos, Pred pred) {
  while (pos < line.size() && pred(At(line, pos))) ++pos;
  return pos;
}

bool StartsWith(std::string_view line, size_t pos, std::string_view lit) {
  return LiteralAt(line, pos, lit);
}
// Bytes of the character at `pos`: 1 for ASCII or an invalid sequence.
size_t CharLen(std::string_view line, size_t pos) {
  return base::DecodeRune(line.substr(pos)).width;
}

// Both ends of the line count as non-word bytes. In "a 1" position 1 is a boundary, between a word
// byte and a space, while position 0 of an empty line is not.
bool WordBoundary(std::string_view line, size_t pos) {
  const bool a = pos > 0 && pos <= line.size() && IsWordByte(At(line, pos - 1));
  const bool b = pos < line.size() && IsWordByte(At(line, pos));
  return a != b;
}

// Matched exactly, case included. Slice hands over the whole run of letters, so "Mond" is refused
// rather than read as "Mon".
constexpr std::array<std::string_view, 14> kDays = {
    "Mon", "Monday", "Tue", "Tuesday",  "Wed", "Wednesday", "Thu",
    "Thursday", "Fri", "Friday", "Sat", "Saturday", "Sun", "Sunday"};
template <size_t N>
bool InTable(const std::array<std::string_view, N>& table,
             std::string_view token) {
  for (std::string_view e : table) {
    if (e.size() == token.size() && e == token) return true;
  }
  return false;
}

Opt FromEnd(std::string_view line, size_t pos, std::optional<size_t> end) {
  if (!end.has_value()) return std::nullopt;
  return Make(line, pos, *end);
}

Opt PatternTimeOfDay(std::string_view line, size_t pos) {
  return FromEnd(line, pos, ConsumePatternTimeOfDay(line, pos));
}

Opt TimestampIso8601(std::string_view line, size_t pos) {
  return FromEnd(line, pos, ConsumeTimestampISO8601(line, pos));
}

Opt HttpDate(std::string_view line, size_t pos) {
  return FromEnd(line, pos, ConsumeHTTPDate(line, pos));
}

// A label must start with a letter or digit and may then hold hyphens. A dot that no new label
// follows is kept as the last byte of the name: "web-1.lan. up" gives "web-1.lan.".
Opt HostName(std::string_view line, size_t pos) {
  auto label_byte = [](unsigned char c) {
    return IsLetter(c) || IsDigit(c) || c == '-';
  };
  if (pos >= line.size() || !(IsLetter(At(line, pos)) || IsDigit(At(line, pos))))
    return std::nullopt;
  size_t s = pos;
  while (true) {
    const size_t e = RunEnd(line, s, label_byte);
    // The pattern reads the first 63 bytes of a longer label and may end
    // the name there, inside the label: no token this reader can vouch for.
    if (e - s > 63) return std::nullopt;
    if (e < line.size() && line[e] == '.') {
      if (e + 1 < line.size() &&
          (IsLetter(At(line, e + 1)) || IsDigit(At(line, e + 1)))) {
        s = e + 1;
        continue;
      }
      return Make(line, pos, e + 1);
    }
    return Make(line, pos, e);
  }
}

// The token must not be empty, which HostName ensures. A label run stops at the first byte that is
// not a letter, digit or hyphen, so the one word byte that can follow is an underscore: "host_1"
// yields "host" with no boundary after it and is refused.
bool HostContext(std::string_view line, size_t start, size_t end,
                 std::string_view token) {
  if (!WordBoundary(line, start)) return false;
  if (token.back() == '.' || end == line.size()) return true;
  if (IsWordByte(At(line, end))) return WordBoundary(line, end);
  return true;
}

Opt Ipv4(std::string_view line, size_t pos) {
  size_t p = pos;
  for (int g = 0; g < 4; ++g) {
    if (g > 0) {
      if (p >= line.size() || line[p] != '.') return std::nullopt;
      ++p;
    }
    const size_t e = RunEnd(line, p, IsDigit);
    // Capping the run at three digits before summing keeps the value below 1000, so it cannot
    // overflow.
    if (e == p || e - p > 3) return std::nullopt;
    int v = 0;
    for (size_t k = p; k < e; ++k) v = v * 10 + (At(line, k) - '0');
    if (v > 255) return std::nullopt;
    p = e;
  }
  if (p < line.size()) {
    const unsigned char c = At(line, p);
    if (IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':')
      return std::nullopt;
  }
  return Make(line, pos, p);
}

// Whether the pattern's IPv4 alternative can read some prefix at `pos`: its
// first three numbers are forced by the dots that follow them, the last may
// stop after any digit.
bool Ipv4Prefix(std::string_view line, size_t pos) {
  size_t p = pos;
  for (int g = 0; g < 3; ++g) {
    const size_t e = RunEnd(line, p, IsDigit);
    if (e == p || e - p > 3) return false;
    int v = 0;
    for (size_t k = p; k < e; ++k) v = v * 10 + (At(line, k) - '0');
    if (v > 255 || e >= line.size() || line[e] != '.') return false;
    p = e + 1;
  }
  return p < line.size() && IsDigit(At(line, p));
}

// Whether the pattern's IPv6 alternative may read something at `pos`: every
// address it reads has two colons among its first hex digits, colons and
// dots.
bool Ipv6Possible(std::string_view line, size_t pos) {
  const size_t r = RunEnd(line, pos, [](unsigned char c) {
    return IsHex(c) || c == ':' || c == '.';
  });
  size_t colons = 0;
  for (size_t k = pos; k < r && colons < 2; ++k) colons += line[k] == ':';
  return colons >= 2;
}

// Whether an IPORHOST reading at `pos` cannot tell the pattern's choice:
// an address alternative may read a prefix that the rest of a pattern could
// continue, where a hand reader of the whole token refuses or takes a host
// name.
bool IpOrHostUnsure(const Parser& p, std::string_view line, size_t pos) {
  // A whole address leaves the hex run without a second colon.
  if (Ipv4(line, pos).has_value()) return false;
  if (Ipv6Possible(line, pos)) return true;
  if (!Ipv4Prefix(line, pos)) return false;
  // Without a literal nothing pins down where the token ends, so a shorter address cannot be
  // excluded.
  if (p.next_literal.empty()) return true;
  const unsigned char c = static_cast<unsigned char>(p.next_literal[0]);
  return IsLetter(c) || IsDigit(c) || c == '-' || c == '.' || c == ':';
}

Opt SignedDigits(std::string_view line, size_t pos) {
  size_t p = pos;
  if (p < line.size() && (line[p] == '+' || line[p] == '-')) ++p;
  const size_t e = RunEnd(line, p, IsDigit);
  if (e == p) return std::nullopt;
  return Make(line, pos, e);
}

// A leading zero gives no token at all, so "012" is not read as 12.
Opt PositiveDigits(std::string_view line, size_t pos) {
  if (pos >= line.size() || At(line, pos) < '1' || At(line, pos) > '9')
    return std::nullopt;
  return Make(line, pos, RunEnd(line, pos + 1, IsDigit));
}

Opt NonEmptyRun(std::string_view line, size_t pos, size_t end) {
  if (end == pos) return std::nullopt;
  return Make(line, pos, end);
}

// A dot belongs to the number only when a digit follows it: "5." gives "5", "1.2.3" gives "1.2"
// and ".5" is read whole. A sign needs a digit right after it, so "-.5" gives none.
Opt Number(std::string_view line, size_t pos) {
  size_t p = pos;
  const bool sign = p < line.size() && (line[p] == '+' || line[p] == '-');
  if (sign) ++p;
  const size_t e = RunEnd(line, p, IsDigit);
  if (e == p) {
    if (sign || p >= line.size() || line[p] != '.') return std::nullopt;
    const size_t f = RunEnd(line, p + 1, IsDigit);
    if (f == p + 1) return std::nullopt;
    return Make(line, pos, f);
  }
  if (e + 1 < line.size() && line[e] == '.' && IsDigit(At(line, e + 1))) {
    return Make(line, pos, RunEnd(line, e + 1, IsDigit));
  }
  return Make(line, pos, e);
}

// Reads a token whose next step is another parser, with the literal somewhere after it. For
// literal "x", "ab  x" ends the token at 2: the spaces run to 4 and the literal stands there.
// "abx" has no space, so it gives "ab" when the space may be missing and none when it is required.
Opt TokenBeforeSpaceOrLiteral(std::string_view line, size_t pos,
                              std::string_view literal, bool needs_space) {
  if (literal.empty() || pos >= line.size()) return std::nullopt;
  const size_t j = RunEnd(line, pos, [](unsigned char c) {
    return !IsSpaceByte(c);
  });
  if (j == pos) return std::nullopt;
  size_t k = j;
  if (j < line.size()) {
    k = RunEnd(line, j, IsSpaceByte);
    size_t lead = 0;
    while (lead < literal.size() && IsSpaceByte(At(literal, lead))) ++lead;
    // The spaces have already been skipped in the line, so the literal's own leading spaces must
    // go too, or it would not be found at k.
    const std::string_view lit = literal.substr(lead);
    if (!lit.empty() && StartsWith(line, k, lit)) return Make(line, pos, j);
  }
  if (needs_space) return std::nullopt;
  // The window reaches past the spaces so that a literal that is itself a space can be found: "ab
  // " with " " gives index 2. Index 0 would leave an empty token, which the kinds that come here
  // do not accept.
  const size_t m = LastLiteralIndex(line.substr(pos, k - pos), literal);
  if (m == std::string_view::npos || m == 0) return std::nullopt;
  return Make(line, pos, pos + m);
}

// Takes the shortest token that the literal follows, directly or after a run of spaces, and leaves
// those spaces to the next step. With "ab  x" and "x" the scan stops at 2, where the spaces lead
// to the literal at 4. The token may be empty.
Opt UntilSpaceOrLiteral(std::string_view line, size_t pos,
                        std::string_view literal) {
  if (literal.empty() || pos > line.size()) return std::nullopt;
  for (size_t i = pos; i < line.size(); ++i) {
    if (StartsWith(line, i, literal)) return Make(line, pos, i);
    if (IsSpaceByte(At(line, i)) &&
        StartsWith(line, RunEnd(line, i, IsSpaceByte), literal)) {
      return Make(line, pos, i);
    }
  }
  return std::nullopt;
}

// The token includes both quotes, and the closing one must be the same character as the opening
// one. Text that is never closed gives none.
Opt Quoted(std::string_view line, size_t pos) {
  if (pos >= line.size() || (line[pos] != '"' && line[pos] != '\''))
    return std::nullopt;
  const char q = line[pos];
  for (size_t i = pos + 1; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // An escape takes any character but a line feed.
      if (line[i + 1] == '\n') return std::nullopt;
      // Together with the loop's own step this passes the backslash and one byte. For an escaped
      // character of several UTF-8 bytes that is enough, since its later bytes cannot equal a
      // quote or backslash.
      ++i;
      continue;
    }
    if (line[i] == q) return Make(line, pos, i + 1);
  }
  return std::nullopt;
}

// Byte classes of the path patterns, as tables: a path is scanned byte by
// byte and a set lookup per byte costs more than the rest of the scan.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet MakeByteSet(std::string_view extra) {
  ByteSet set{};
  for (int c = 0; c < 256; ++c) {
    set[static_cast<size_t>(c)] = IsLetter(static_cast<unsigned char>(c)) ||
                                  IsDigit(static_cast<unsigned char>(c));
  }
  for (char c : extra) set[static_cast<unsigned char>(c)] = true;
  return set;
}

// Bytes from 0x80 up are in neither set, so a path ends at the first raw non-ASCII character. The
// question mark is left out of this set and UriPathParam relies on that: the path has to stop
// there for the parameters to be seen.
constexpr ByteSet kPathBytes = MakeByteSet("!#$%'()*+,-./:;=@_{}~");
constexpr ByteSet kParamBytes = MakeByteSet("!#$%'()*+,-./:;=@_{}~&<>?[]|");

bool IsPathByte(unsigned char c) { return kPathBytes[c]; }
bool IsParamByte(unsigned char c) { return kParamBytes[c]; }

Opt UriPath(std::string_view line, size_t pos) {
  if (pos >= line.size() || line[pos] != '/') return std::nullopt;
  return Make(line, pos, RunEnd(line, pos + 1, IsPathByte));
}

// In "/a?b=1 HTTP" the path stops at 2 on the question mark and the wider set carries the token to
// 6. A question mark with nothing after it stays in the token.
Opt UriPathParam(std::string_view line, size_t pos) {
  Opt path = UriPath(line, pos);
  if (!path.has_value()) return std::nullopt;
  if (path->end < line.size() && line[path->end] == '?') {
    return Make(line, pos, RunEnd(line, path->end + 1, IsParamByte));
  }
  return path;
}

// Takes the text up to the last occurrence for a greedy run and up to the first for other kinds:
// before "," in "a,b,c" that is "a,b" or "a". Nothing here looks at the content, which is left to
// Valid, and the token may be empty.
Opt LiteralSearch(const Parser& p, std::string_view line, size_t pos) {
  const std::string_view rest = line.substr(pos);
  size_t k;
  if (p.kind == Kind::kGreedy) {
    // A dot run stops at a line feed, so the literal must start at or
    // before the first one.
    const size_t nl = p.dot_all ? std::string_view::npos : rest.find('\n');
    // The bound limits where the literal starts, not where it ends, so a literal that begins with
    // the line feed itself is still found.
    k = nl == std::string_view::npos ? LastLiteralIndex(rest, p.next_literal)
                                     : rest.rfind(p.next_literal, nl);
  } else {
    k = FirstLiteralIndex(rest, p.next_literal);
  }
  if (k == std::string_view::npos) return std::nullopt;
  return Make(line, pos, pos + k);
}

// Used when no literal is known to follow, so the run goes as far as the dot allows. In "one
// two\nthree" a run from "two" stops before the line feed unless dot_all is set.
Opt DotRun(const Parser& p, std::string_view line, size_t pos) {
  if (p.single_char) {
    if (pos >= line.size() || line[pos] == '\n') return std::nullopt;
    return Make(line, pos, pos + CharLen(line, pos));
  }
  size_t end = line.size();
  if (!p.dot_all) {
    const size_t nl = line.find('\n', pos);
    if (nl != std::string_view::npos) end = nl;
  }
  if (end == pos && !p.allow_empty) return std::nullopt;
  return Make(line, pos, end);
}

// In single_char mode the table is asked about the first byte, but the token covers the whole
// character, so a multi-byte character is not split.
Opt ClassToken(const Parser& p, std::string_view line, size_t pos) {
  if (p.char_class == nullptr) return std::nullopt;
  const auto& table = p.char_class->table;
  if (p.single_char) {
    if (pos >= line.size() || !table[At(line, pos)]) return std::nullopt;
    return Make(line, pos, pos + CharLen(line, pos));
  }
  const size_t e = RunEnd(line, pos, [&](unsigned char c) { return table[c]; });
  if (e == pos && !p.allow_empty) return std::nullopt;
  return Make(line, pos, e);
}

Opt NumericNoContext(Kind kind, std::string_view line, size_t pos) {
  switch (kind) {
    case Kind::kInt: return SignedDigits(line, pos);
    case Kind::kPosInt: return PositiveDigits(line, pos);
    case Kind::kNonNegInt: return NonEmptyRun(line, pos, RunEnd(line, pos, IsDigit));
    // Serves kNumber, the one remaining kind that Slice sends here.
    default: return Number(line, pos);
  }
}

// Proposes where the token ends, using the literal and parser that follow. The text may still be
// wrong for its kind, so a result must pass through Valid. The space kinds come first because they
// need no context.
Opt Slice(const Parser& p, std::string_view line, size_t pos) {
  const Kind kind = p.kind;
  if (kind == Kind::kSpace1 || kind == Kind::kSpacePlus ||
      kind == Kind::kSpaceStar) {
    const size_t r = RunEnd(line, pos, IsSpaceByte);
    if (kind == Kind::kSpaceStar) return Make(line, pos, r);
    if (r == pos) return std::nullopt;
    return Make(line, pos, kind == Kind::kSpace1 ? pos + 1 : r);
  }
  const auto k = static_cast<uint8_t>(kind);
  // For kinds 19 to 23 a following parser is disregarded, so a known literal counts as if it came
  // directly after them.
  const bool next_parser = p.has_next_parser && k <= kMaxKind &&
                           !(k >= 19 && k <= 23);
  // When another parser stands between, the literal lies beyond it, and cutting there would also
  // swallow the text that parser has to read.
  const bool next_literal = !next_parser && !p.next_literal.empty();
  // kSpaceStar is left out because it can match nothing, so the literal may then touch the token.
  const bool needs_space = p.next_parser == Kind::kSpace1 ||
                           p.next_parser == Kind::kSpacePlus;
  switch (kind) {
    case Kind::kWord:
      return NonEmptyRun(line, pos, RunEnd(line, pos, IsWordByte));
    case Kind::kNotSpace:
      if (next_parser) {
        if (!p.next_literal.empty()) {
          return TokenBeforeSpaceOrLiteral(line, pos, p.next_literal,
                                           needs_space);
        }
      } else if (next_literal) {
        // The first occurrence may lie past a space: "a b:" with ":" slices "a b", which Valid
        // then refuses.
        return LiteralSearch(p, line, pos);
      }
      return NonEmptyRun(line, pos, RunEnd(line, pos, [](unsigned char c) {
                           return !IsSpaceByte(c);
                         }));
    case Kind::kNumber:
    case Kind::kInt:
    case Kind::kPosInt:
    case Kind::kNonNegInt:
      if (next_parser) {
        if (!p.next_literal.empty()) {
          return TokenBeforeSpaceOrLiteral(line, pos, p.next_literal,
                                           needs_space);
        }
        return NumericNoContext(kind, line, pos);
      }
      // Everything before the literal has to be the number. "12a:" with ":" slices "12a" and is
      // refused, where the reading without context would have returned "12".
      if (next_literal) return LiteralSearch(p, line, pos);
      return NumericNoContext(kind, line, pos);
    case Kind::kClass:
      return ClassToken(p, line, pos);
    case Kind::kMonth:
    case Kind::kDay:
      return NonEmptyRun(line, pos, RunEnd(line, pos, IsLetter));
    case Kind::kTime:
      return PatternTimeOfDay(line, pos);
    case Kind::kYear: {
      // Counting stops at four digits, so "20245" gives "2024", while a run of one or three digits
      // gives none.
      size_t e = pos;
      while (e < line.size() && e - pos < 4 && IsDigit(At(line, e))) ++e;
      if (e - pos != 2 && e - pos != 4) return std::nullopt;
      return Make(line, pos, e);
    }
    case Kind::kMonthNum:
    case Kind::kMonthDay:
    case Kind::kHour:
    case Kind::kMinute:
    case Kind::kSecond:
      // Dots and commas are taken in for the fraction of a second, as in "59.123". For the other
      // kinds here they make Valid refuse: an hour sliced as "12.05" is too long and not all
      // digits.
      return NonEmptyRun(line, pos, RunEnd(line, pos, [](unsigned char c) {
                           return IsDigit(c) || c == '.' || c == ',';
                         }));
    case Kind::kQuoted:
      // A literal that also occurs inside the quotes cuts the text short, and Valid refuses the
      // piece because its quote is not closed.
      if (next_literal) return LiteralSearch(p, line, pos);
      return Quoted(line, pos);
    case Kind::kData:
    case Kind::kGreedy:
      if (!p.next_literal.empty()) {
        if (p.has_next_parser &&
            (p.next_parser == Kind::kSpace1 ||
             p.next_parser == Kind::kSpacePlus ||
             p.next_parser == Kind::kSpaceStar)) {
          // With a space step in between, the token has to end before the spaces. A plain search
          // for the literal would include them.
          return UntilSpaceOrLiteral(line, pos, p.next_literal);
        }
        return LiteralSearch(p, line, pos);
      }
      return DotRun(p, line, pos);
    case Kind::kIso8601:
      return TimestampIso8601(line, pos);
    case Kind::kUriPath:
      return UriPath(line, pos);
    case Kind::kUriPathParam:
      return UriPathParam(line, pos);
    case Kind::kHttpDate:
      return HttpDate(line, pos);
    case Kind::kLogLevel:
      if (next_literal) return LiteralSearch(p, line, pos);
      return NonEmptyRun(line, pos, RunEnd(line, pos, IsLetter));
    default:
      return std::nullopt;
  }
}

// True for empty text, so callers that need a digit check the length themselves.
bool AllDigits(std::string_view t) {
  for (char c : t) {
    if (!IsDigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A minimum length of 2 demands the leading zero: minute "05" passes and "5" does not. At most two
// digits are read, so the value stays below 100.
bool SmallNumber(std::string_view t, int lo, int hi, size_t min_len) {
  if (t.size() < min_len || t.size() > 2 || !AllDigits(t)) return false;
  int v = 0;
  for (char c : t) v = v * 10 + (c - '0');
  return v >= lo && v <= hi;
}

// The whole part needs two digits up to 60, and a separator needs at least one digit after it:
// "59.123" passes, while "59." and "5.1" fail.
bool IsSecondValue(std::string_view t) {
  if (t.empty()) return false;
  size_t p = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '.' || t[i] == ',' || t[i] == ':') {
      p = i;
      break;
    }
  }
  if (p < t.size()) {
    if (p + 1 == t.size() || !AllDigits(t.substr(p + 1))) return false;
  }
  return SmallNumber(t.substr(0, p), 0, 60, 2);
}

// Needed even after slicing, because a search for the first literal can cross a line feed. It also
// holds a single_char run to exactly one character: "ab" cut before a comma is refused.
bool DotRunOK(const Parser& p, std::string_view t) {
  if (p.single_char) {
    return !t.empty() && t.find('\n') == std::string_view::npos &&
           CharLen(t, 0) == t.size();
  }
  if (t.empty() && !p.allow_empty) return false;
  return p.dot_all || t.find('\n') == std::string_view::npos;
}

// Judges the one end that Slice proposed. The whole line is passed because word boundaries depend
// on the bytes outside the token: "ab" at position 1 of "xab" is no word.
bool Valid(const Parser& p, std::string_view line, size_t pos,
           const Token& tok) {
  const std::string_view t = tok.text;
  switch (p.kind) {
    case Kind::kWord:
      return !t.empty() && WordBoundary(line, pos) &&
             WordBoundary(line, tok.end) &&
             RunEnd(t, 0, IsWordByte) == t.size();
    case Kind::kNotSpace:
      return !t.empty() && RunEnd(t, 0, [](unsigned char c) {
                             return !IsSpaceByte(c);
                           }) == t.size();
    case Kind::kNumber:
      return IsApacheNumber(t);
    // No word boundary is asked for, unlike the two kinds below: "12ab" yields "12" here, but not
    // for kPosInt.
    case Kind::kInt: {
      const size_t s = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
      return t.size() > s && AllDigits(t.substr(s));
    }
    // Both patterns put word boundaries around the digits.
    case Kind::kPosInt:
      return !t.empty() && t[0] >= '1' && t[0] <= '9' && AllDigits(t) &&
             WordBoundary(line, pos) && WordBoundary(line, tok.end);
    case Kind::kNonNegInt:
      return !t.empty() && AllDigits(t) && WordBoundary(line, pos) &&
             WordBoundary(line, tok.end);
    case Kind::kClass:
      return p.allow_empty || !t.empty();
    case Kind::kMonth:
      // The pattern puts word boundaries around the name.
      return IsMonthName(t) && WordBoundary(line, pos) &&
             WordBoundary(line, tok.end);
    case Kind::kDay:
      return InTable(kDays, t);
    case Kind::kTime: {
      Opt inner = PatternTimeOfDay(t, 0);
      return inner.has_value() && inner->end == t.size();
    }
    case Kind::kYear:
      // Length is enough, since Slice lets nothing but digits through.
      return t.size() == 2 || t.size() == 4;
    case Kind::kMonthNum:
      return SmallNumber(t, 1, 12, 1);
    case Kind::kMonthDay:
      return SmallNumber(t, 1, 31, 1);
    case Kind::kHour:
      return SmallNumber(t, 0, 23, 1);
    case Kind::kMinute:
      return SmallNumber(t, 0, 59, 2);
    case Kind::kSecond:
      return IsSecondValue(t);
    case Kind::kQuoted: {
      // The pattern closes the text at its first unescaped quote.
      Opt whole = Quoted(t, 0);
      return whole.has_value() && whole->end == t.size();
    }
    case Kind::kData:
    case Kind::kGreedy:
      return DotRunOK(p, t);
    case Kind::kSpace1:
      return t.size() == 1 && IsSpaceByte(At(t, 0));
    case Kind::kSpacePlus:
      return !t.empty() && RunEnd(t, 0, IsSpaceByte) == t.size();
    case Kind::kSpaceStar:
      return RunEnd(t, 0, IsSpaceByte) == t.size();
    case Kind::kIso8601:
    case Kind::kUriPath:
    case Kind::kUriPathParam:
    case Kind::kHttpDate:
      // The readers of these kinds have already checked the form while finding the end.
      return !t.empty();
    case Kind::kLogLevel:
      return IsLogLevelWord(t);
    default:
      return false;
  }
}

// The end moves past the suffix while the text stays that of the inner token: "[12]" with brackets
// as affixes gives text "12" and end 4, so a capture excludes the brackets. The inner parser is
// asked once, and if the suffix does not follow its token the whole read fails.
Opt Wrapped(const Parser& p, std::string_view line, size_t pos) {
  if (p.inner == nullptr) return std::nullopt;
  if (!p.wrap_prefix.empty()) {
    if (!StartsWith(line, pos, p.wrap_prefix)) return std::nullopt;
    pos += p.wrap_prefix.size();
  }
  Opt tok = Consume(*p.inner, line, pos);
  if (!tok.has_value()) return std::nullopt;
  if (!p.wrap_suffix.empty()) {
    if (!StartsWith(line, tok->end, p.wrap_suffix)) return std::nullopt;
    tok->end += p.wrap_suffix.size();
  }
  return tok;
}

}  // namespace

size_t FirstLiteralIndex(std::string_view text, std::string_view literal) {
  if (literal.empty()) return 0;
  return text.find(literal);
}

// An empty literal counts as found at the very end, and one longer than the text as not found.
size_t LastLiteralIndex(std::string_view text, std::string_view literal) {
  if (literal.empty()) return text.size();
  if (literal.size() > text.size()) return std::string_view::npos;
  // Back from the last place the literal fits, by its first byte: the
  // library's reverse search compares the whole literal at every place.
  const char first = literal.front();
  const std::string_view rest = literal.substr(1);
  // Counts the places where the literal can start, which keeps the comparison below inside the
  // text. For "ab" in "abac" it is 3: the last a is at 2, where c follows, so the search narrows
  // to 2 bytes and finds the match at 0.
  size_t n = text.size() - literal.size() + 1;
  while (n > 0) {
    const void* hit = memrchr(text.data(), first, n);
    if (hit == nullptr) return std::string_view::npos;
    const size_t at = static_cast<size_t>(static_cast<const char*>(hit) -
                                          text.data());
    if (text.compare(at + 1, rest.size(), rest) == 0) return at;
    // Drops the failed place from the window, so it shrinks on each turn and the loop ends.
    n = at;
  }
  return std::string_view::npos;
}

bool ReadingUnsure(const Parser& parser, std::string_view line, size_t pos) {
  const Parser* p = &parser;
  if (p->inner != nullptr) {
    if (!p->wrap_prefix.empty()) {
      if (!StartsWith(line, pos, p->wrap_prefix)) return false;
      pos += p->wrap_prefix.size();
    }
    p = p->inner.get();
  }
  return pos <= line.size() && p->kind == Kind::kIpOrHost &&
         IpOrHostUnsure(*p, line, pos);
}

bool IsWordByte(unsigned char c) { return kWordBytes[c]; }

// Answers from the kind, after a check that a wrapper's prefix is present. Kinds such as kHost
// answer false because their refusal can come from this reader's own limits, like a label longer
// than 63 bytes. The position need not move past the prefix, as nothing below reads the line.
bool RefusalExact(const Parser& parser, std::string_view line, size_t pos) {
  const Parser* p = &parser;
  if (p->inner != nullptr) {
    if (!p->wrap_prefix.empty() && !StartsWith(line, pos, p->wrap_prefix)) {
      return true;
    }
    p = p->inner.get();
  }
  switch (p->kind) {
    case Kind::kWord: case Kind::kNotSpace: case Kind::kInt:
    case Kind::kPosInt: case Kind::kNonNegInt: case Kind::kClass:
    case Kind::kData: case Kind::kGreedy: case Kind::kSpace1:
    case Kind::kSpacePlus: case Kind::kSpaceStar:
      return true;
    default:
      return false;
  }
}

// The token must cover the whole text: "12 " is no kInt, because the read ends at 2 of 3. The
// range check comes first, since the kind is used as an index.
bool SegmentMatchesKind(std::string_view text, Kind kind) {
  if (text.empty() || static_cast<uint8_t>(kind) > kMaxKind) return false;
  // Bare parsers, built once: runners test a segment or two per line.
  static const std::array<Parser, kMaxKind + 1> kBare = [] {
    std::array<Parser, kMaxKind + 1> bare;
    // The counter is eight bits wide, so kMaxKind has to stay below 255 or the loop would not end.
    for (uint8_t k = 0; k <= kMaxKind; ++k) bare[k].kind = static_cast<Kind>(k);
    return bare;
  }();
  std::optional<Token> t =
      Consume(kBare[static_cast<uint8_t>(kind)], text, 0);
  return t.has_value() && t->end == text.size();
}

bool DotRunSegmentOK(const Parser& p, std::string_view t) {
  return DotRunOK(p, t);
}

std::optional<Token> SliceTimeOfDay(std::string_view line, size_t pos) {
  // Callers reach the reader directly here, without the position check in Consume, so it is
  // repeated.
  if (pos > line.size()) return std::nullopt;
  return PatternTimeOfDay(line, pos);
}

// None means that no token was read, which is not always proof that the pattern fails there;
// RefusalExact tells the cases apart. The position check protects the substr calls in the readers,
// and a position equal to the line's size is allowed because some kinds accept empty text.
std::optional<Token> Consume(const Parser& parser, std::string_view line,
                             size_t pos) {
  if (pos > line.size()) return std::nullopt;
  if (!parser.wrap_prefix.empty() || !parser.wrap_suffix.empty()) {
    return Wrapped(parser, line, pos);
  }
  if (parser.kind == Kind::kIpOrHost) {
    if (Opt t = Ipv4(line, pos)) return t;
    // The pattern's address alternatives end a token wherever their order
    // first lets the rest match, which no forward scan can tell.
    if (Ipv6Possible(line, pos)) return std::nullopt;
  }
  if (parser.kind == Kind::kIpOrHost || parser.kind == Kind::kHost) {
    Opt t = HostName(line, pos);
    if (t.has_value() && HostContext(line, pos, t->end, t->text)) return t;
    return std::nullopt;
  }
  Opt t = Slice(parser, line, pos);
  // A refused slice is not retried with another end, so a wrong proposal from Slice ends the
  // attempt.
  if (!t.has_value() || !Valid(parser, line, pos, *t)) return std::nullopt;
  return t;
}

}  // namespace quorvane::grok::match
