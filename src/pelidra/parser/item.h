#pragma once

// Token kinds of the Pelidra lexer, their display texts (which appear in
// syntax-error messages), the keyword table and the token record.
//
// The kind numbers are fixed: messages print them ("<Item 57353>").
//
// Thread-safety: the tables are constants; everything here is pure.

#include <cstdint>
#include <string>
#include <string_view>

#include "src/pelidra/token/pos.h"

namespace quorvane::pelidra::parser {

enum class ItemType : int64_t {
  kSemicolon = 57346,
  kComma = 57347,
  kComment = 57348,
  kDot = 57349,
  kEOF = 57350,
  kError = 57351,
  kID = 57352,
  kNumber = 57353,
  kLeftParen = 57354,
  kLeftBracket = 57355,
  kLeftBrace = 57356,
  kRightBrace = 57357,
  kRightParen = 57358,
  kRightBracket = 57359,
  kSpace = 57360,
  kString = 57361,
  kQuotedString = 57362,
  kMultilineString = 57363,
  kFor = 57364,
  kIn = 57365,
  kWhile = 57366,
  kBreak = 57367,
  kContinue = 57368,
  kReturn = 57369,
  kEOL = 57370,
  kColon = 57371,
  kStr = 57372,
  kInt = 57373,
  kFloat = 57374,
  kBool = 57375,
  kList = 57376,
  kMap = 57377,
  kOperatorsStart = 57378,
  kAdd = 57379,
  kDiv = 57380,
  kGTE = 57381,
  kGT = 57382,
  kNot = 57383,
  kLT = 57384,
  kLTE = 57385,
  kMod = 57386,
  kMul = 57387,
  kNEQ = 57388,
  kEQ = 57389,
  kEQEQ = 57390,
  kSub = 57391,
  kAddEq = 57392,
  kSubEq = 57393,
  kDivEq = 57394,
  kMulEq = 57395,
  kModEq = 57396,
  kOperatorsEnd = 57397,
  kKeywordsStart = 57398,
  kTrue = 57399,
  kFalse = 57400,
  kIdentifier = 57401,
  kAnd = 57402,
  kOr = 57403,
  kNil = 57404,
  kNull = 57405,
  kIf = 57406,
  kElif = 57407,
  kElse = 57408,
  kKeywordsEnd = 57409,
  kStartSymbolsStart = 57410,
  kStartStmts = 57411,
  kStartSymbolsEnd = 57412,
  kUMinus = 57413,
};

// True for the operator kinds "+" to "%=".
constexpr bool IsOperator(ItemType t) {
  return t > ItemType::kOperatorsStart && t < ItemType::kOperatorsEnd;
}
// True for true, false, identifier, &&, ||, nil, null, if, elif, else.
constexpr bool IsKeyword(ItemType t) {
  return t > ItemType::kKeywordsStart && t < ItemType::kKeywordsEnd;
}

// The display text of a kind: its punctuation, operator or keyword text;
// empty when it has none (ID, NUMBER, STRING, EOL, ...). Operator nodes take
// their `Op` from it.
std::string_view ItemTypeText(ItemType t);

// The display text, or "<Item %d>".
std::string String(ItemType t);

// "comment", "end of input", "error", "id", "number", "string",
// "end of line", or the kind's String in %q form.
std::string Desc(ItemType t);

// The kind of a name looked up case-insensitively (Unicode lower case) in
// the keyword table, with "inf" and "nan" giving kNumber; kID otherwise.
ItemType LookupKeyword(std::string_view word);

// A byte range of the script text.
struct PositionRange {
  token::Pos start = 0;
  token::Pos end = 0;
};

// One token. `val` is the exact source text of the item (quotes and "#"
// included), or the message of an kError item; it refers to the lexer's
// input or message and lives as long as the lexer.
struct Item {
  ItemType typ = ItemType::kEOF;
  token::Pos pos = 0;
  std::string_view val;

  PositionRange Range() const {
    return {pos, pos + static_cast<token::Pos>(val.size())};
  }
  // The form used in syntax errors: "EOF", the message of an error, a name
  // or short text in %q form, "<op:'+'>", "<if>", or a long text's first
  // ten characters in %q form followed by "...".
  std::string String() const;
  // The description in "unexpected: ..." messages, e.g. `id "y"`,
  // `end of line "\n"`, "<op:'='>", "end of input".
  std::string Desc() const;
};

}  // namespace quorvane::pelidra::parser
