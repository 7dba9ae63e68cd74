#pragma once

// The primitive token parsers of the fast matcher: where a token of a
// parser's kind ends at a position, given what the program says follows it,
// and whether the token is valid for the kind. Parsers never allocate and
// never read outside the line; they look before the position only for word
// boundaries.
//
// Thread-safety: all functions are pure.

#include <cstddef>
#include <optional>
#include <string_view>

#include "src/grok/match/program.h"

namespace quorvane::grok::match {

struct Token {
  size_t end = 0;
  std::string_view text;
};

// The token of `parser` at `pos`, or none when it refuses.
std::optional<Token> Consume(const Parser& parser, std::string_view line,
                             size_t pos);

// Whether what `parser` reads at `pos`, a token or a refusal, may differ
// from its pattern's choice: an IPORHOST token where the pattern's address
// alternatives may read a part that the rest of a pattern continues. The
// caller must then leave the line to the regular expression.
bool ReadingUnsure(const Parser& parser, std::string_view line, size_t pos);

// Whether `ReadingUnsure` can ever hold for the parser.
inline bool MayBeUnsure(const Parser& p) {
  return p.kind == Kind::kIpOrHost ||
         (p.inner != nullptr && p.inner->kind == Kind::kIpOrHost);
}

// Whether a refusal of `parser` at `pos` is one its pattern makes too: a
// wrapped parser's prefix is not there, or the kind's reader refuses only
// what its pattern refuses (word, non-space, integer, byte-class, dot and
// white-space runs). Other readers refuse some tokens their patterns take,
// so their refusal cannot stand for the token's absence.
bool RefusalExact(const Parser& parser, std::string_view line, size_t pos);

// Whether a bare parser of `kind` reads all of `text`, which is not empty.
bool SegmentMatchesKind(std::string_view text, Kind kind);

// Whether `t` is a token of a DATA, GREEDYDATA or GREEDYLINES parser.
bool DotRunSegmentOK(const Parser& p, std::string_view t);

// A time of day at `pos` (one leading non-digit allowed); none when there is
// none or a digit follows it.
std::optional<Token> SliceTimeOfDay(std::string_view line, size_t pos);

// Start of the first (last) occurrence of `literal` in `text`; 0 (the
// text's size) for an empty literal; npos for none.
size_t FirstLiteralIndex(std::string_view text, std::string_view literal);
size_t LastLiteralIndex(std::string_view text, std::string_view literal);

// Whether `lit` stands in `line` at `pos` (pos <= line.size()). Most
// literals between fields are a byte or two, shorter than a call to memcmp.
inline bool LiteralAt(std::string_view line, size_t pos, std::string_view lit) {
  if (line.size() - pos < lit.size()) return false;
  if (lit.size() <= 4) {
    for (size_t i = 0; i < lit.size(); ++i) {
      if (line[pos + i] != lit[i]) return false;
    }
    return true;
  }
  return line.compare(pos, lit.size(), lit) == 0;
}

// A byte of "\w": ASCII letters, digits and the underscore.
bool IsWordByte(unsigned char c);

// White space as the regular expression's "\s" reads it: tab, line feed,
// form feed, carriage return and space.
inline bool IsSpaceByte(unsigned char c) {
  return c == 9 || c == 10 || c == 12 || c == 13 || c == 32;
}

}  // namespace quorvane::grok::match
