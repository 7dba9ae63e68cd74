/*
 * Maps token kinds to their display texts and words to token kinds, and words tokens for syntax
 * errors. One sorted table serves both directions: a binary search finds the kind of a lower-cased
 * word, and a linear scan finds the word of a kind. Item's String and Desc build on the free
 * functions and add the token's own source text.
 */
#include "src/pelidra/parser/item.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/utf8.h"

namespace quorvane::pelidra::parser {

namespace {

struct Keyword {
  std::string_view word;
  ItemType typ;
};

// Sorted by word; "inf" and "nan" are numbers, not keywords, and give no
// display text to kNumber.
constexpr std::array<Keyword, 22> kKeywordTable{{
    {"bool", ItemType::kBool},
    {"break", ItemType::kBreak},
    {"continue", ItemType::kContinue},
    {"elif", ItemType::kElif},
    {"else", ItemType::kElse},
    {"false", ItemType::kFalse},
    {"float", ItemType::kFloat},
    {"for", ItemType::kFor},
    {"identifier", ItemType::kIdentifier},
    {"if", ItemType::kIf},
    {"in", ItemType::kIn},
    {"inf", ItemType::kNumber},
    {"int", ItemType::kInt},
    {"list", ItemType::kList},
    {"map", ItemType::kMap},
    {"nan", ItemType::kNumber},
    {"nil", ItemType::kNil},
    {"null", ItemType::kNull},
    {"return", ItemType::kReturn},
    {"str", ItemType::kStr},
    {"true", ItemType::kTrue},
    {"while", ItemType::kWhile},
}};

// Strict comparison of neighbours rejects duplicates as well as disorder, so a misplaced entry
// stops the build instead of making the binary search miss words.
constexpr bool SortedAndUnique() {
  for (size_t i = 1; i < kKeywordTable.size(); ++i) {
    if (!(kKeywordTable[i - 1].word < kKeywordTable[i].word)) return false;
  }
  return true;
}
static_assert(SortedAndUnique(), "keyword table must be sorted and unique");

// Sizes the buffer in LookupKeyword and bounds the words it looks up. A longer keyword needs a
// larger value here, or its ASCII spelling would always come back as kID.
constexpr size_t kLongestKeyword = 10;  // "identifier"

ItemType LookupLower(std::string_view lower) {
  const auto* it = std::lower_bound(
      kKeywordTable.begin(), kKeywordTable.end(), lower,
      [](const Keyword& k, std::string_view w) { return k.word < w; });
  // lower_bound gives the first entry not less than the word, so equality must still be checked:
  // "iff" lands on "in" and becomes kID.
  if (it != kKeywordTable.end() && it->word == lower) return it->typ;
  return ItemType::kID;
}

}  // namespace

std::string_view ItemTypeText(ItemType t) {
  switch (t) {
    case ItemType::kSemicolon:
      return ";";
    case ItemType::kComma:
      return ",";
    case ItemType::kDot:
      return ".";
    case ItemType::kLeftParen:
      return "(";
    case ItemType::kLeftBracket:
      return "[";
    case ItemType::kLeftBrace:
      return "{";
    case ItemType::kRightBrace:
      return "}";
    case ItemType::kRightParen:
      return ")";
    case ItemType::kRightBracket:
      return "]";
    case ItemType::kSpace:
      return "<space>";
    case ItemType::kColon:
      return ":";
    case ItemType::kAdd:
      return "+";
    case ItemType::kDiv:
      return "/";
    case ItemType::kGTE:
      return ">=";
    case ItemType::kGT:
      return ">";
    case ItemType::kNot:
      return "!";
    case ItemType::kLT:
      return "<";
    case ItemType::kLTE:
      return "<=";
    case ItemType::kMod:
      return "%";
    case ItemType::kMul:
      return "*";
    case ItemType::kNEQ:
      return "!=";
    case ItemType::kEQ:
      return "=";
    case ItemType::kEQEQ:
      return "==";
    case ItemType::kSub:
      return "-";
    case ItemType::kAddEq:
      return "+=";
    case ItemType::kSubEq:
      return "-=";
    case ItemType::kDivEq:
      return "/=";
    case ItemType::kMulEq:
      return "*=";
    case ItemType::kModEq:
      return "%=";
    case ItemType::kAnd:
      return "&&";
    case ItemType::kOr:
      return "||";
    // Returns before the table scan, which would otherwise answer "inf" for every number.
    case ItemType::kNumber:
      return "";
    default:
      break;
  }
  for (const Keyword& k : kKeywordTable) {
    if (k.typ == t) return k.word;
  }
  return "";
}

std::string String(ItemType t) {
  std::string_view text = ItemTypeText(t);
  if (!text.empty()) return std::string(text);
  // Kinds without a text show their number, so kID gives "<Item 57352>".
  return fmt::format("<Item {}>", static_cast<int64_t>(t));
}

std::string Desc(ItemType t) {
  switch (t) {
    case ItemType::kComment:
      return "comment";
    case ItemType::kEOF:
      return "end of input";
    case ItemType::kError:
      return "error";
    case ItemType::kID:
      return "id";
    case ItemType::kNumber:
      return "number";
    case ItemType::kString:
      return "string";
    case ItemType::kEOL:
      return "end of line";
    default:
      return base::Quote(String(t));
  }
}

ItemType LookupKeyword(std::string_view word) {
  bool ascii = true;
  for (char c : word) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Must precede the copy, since the buffer holds only ten characters. An empty word passes,
    // matches no entry and ends as kID.
    if (word.size() > kLongestKeyword) return ItemType::kID;
    char buf[kLongestKeyword];
    for (size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      buf[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return LookupLower(std::string_view(buf, word.size()));
  }
  // Unicode lower-casing can turn non-ASCII letters (the Kelvin sign) into
  // ASCII ones.
  return LookupLower(base::ToLower(word));
}

std::string Item::String() const {
  switch (typ) {
    case ItemType::kEOF:
      return "EOF";
    // The value of an error item is its message, so it is shown without quotes.
    case ItemType::kError:
      return std::string(val);
    case ItemType::kID:
      return base::Quote(val);
    default:
      break;
  }
  // Prints the source spelling rather than the table's, so a token written "IF" shows as "<IF>".
  if (IsOperator(typ)) return fmt::format("<op:'{}'>", val);
  if (IsKeyword(typ)) return fmt::format("<{}>", val);
  // The limit counts bytes while the cut counts characters. A quoted text of 12 ASCII bytes keeps
  // its first ten, opening quote included; one of exactly 10 is shown whole.
  if (val.size() > 10) {
    return base::Quote(base::TruncateRunes(val, 10)) + "...";
  }
  return base::Quote(val);
}

std::string Item::Desc() const {
  // Kinds with a display text need no label in front. kNumber has an empty one, so it goes on to
  // the last line and gives: number "12".
  if (!ItemTypeText(typ).empty()) return String();
  if (typ == ItemType::kEOF) return "end of input";
  // The parser:: prefix is needed because the member Desc hides the free function; String() here
  // is the member.
  return parser::Desc(typ) + " " + String();
}

}  // namespace quorvane::pelidra::parser
