/*
 * Pins the display texts, class ranges and keyword lookup that syntax-error messages depend on.
 * Each test runs a table of cases, and the trace names the failing row. Kind numbers are spelled
 * out in the expected texts, so renumbering the enum breaks these rows.
 */
#include "src/pelidra/parser/item.h"

#include <gtest/gtest.h>

namespace quorvane::pelidra::parser {
namespace {

using T = ItemType;

// The rows include range markers such as kOperatorsEnd, which must not count as operators because
// both bounds are exclusive. kFor has a keyword text and yet is no IsKeyword kind, as its number
// lies outside that range.
TEST(ItemTypeTest, TextsAndClasses) {
  struct Case {
    ItemType t;
    const char* text;  // String
    const char* desc;  // Desc
    bool op;
    bool keyword;
  };
  const Case cases[] = {
      {T::kSemicolon, ";", R"(";")", false, false},
      {T::kComment, "<Item 57348>", "comment", false, false},
      {T::kEOF, "<Item 57350>", "end of input", false, false},
      {T::kError, "<Item 57351>", "error", false, false},
      {T::kID, "<Item 57352>", "id", false, false},
      {T::kNumber, "<Item 57353>", "number", false, false},
      {T::kString, "<Item 57361>", "string", false, false},
      {T::kQuotedString, "<Item 57362>", R"("<Item 57362>")", false, false},
      {T::kEOL, "<Item 57370>", "end of line", false, false},
      {T::kSpace, "<space>", R"("<space>")", false, false},
      {T::kFor, "for", R"("for")", false, false},
      {T::kMap, "map", R"("map")", false, false},
      {T::kAdd, "+", R"("+")", true, false},
      {T::kModEq, "%=", R"("%=")", true, false},
      {T::kEQ, "=", R"("=")", true, false},
      {T::kOperatorsEnd, "<Item 57397>", R"("<Item 57397>")", false, false},
      {T::kTrue, "true", R"("true")", false, true},
      {T::kIdentifier, "identifier", R"("identifier")", false, true},
      {T::kAnd, "&&", R"("&&")", false, true},
      {T::kOr, "||", R"("||")", false, true},
      {T::kElse, "else", R"("else")", false, true},
      {T::kStartStmts, "<Item 57411>", R"("<Item 57411>")", false, false},
      {T::kUMinus, "<Item 57413>", R"("<Item 57413>")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(String(c.t), c.text);
    EXPECT_EQ(Desc(c.t), c.desc);
    EXPECT_EQ(IsOperator(c.t), c.op);
    EXPECT_EQ(IsKeyword(c.t), c.keyword);
  }
  // Checked directly because String turns an empty text into "<Item 57353>", which hides it.
  EXPECT_EQ(ItemTypeText(T::kNumber), "");
  EXPECT_EQ(ItemTypeText(T::kSubEq), "-=");
}

// The two ASCII strings sit on either side of the limit: 12 bytes are cut to ten characters and 10
// bytes stay whole. The multiline row has 12 bytes but only 8 characters, so nothing is cut and
// the dots still follow.
TEST(ItemTest, StringAndDesc) {
  struct Case {
    Item item;
    const char* string;
    const char* desc;
  };
  const Case cases[] = {
      {{T::kID, 0, "y"}, R"("y")", R"(id "y")"},
      {{T::kEOL, 0, "\n"}, R"("\n")", R"(end of line "\n")"},
      {{T::kEOF, 0, ""}, "EOF", "end of input"},
      {{T::kError, 0, "bad thing"}, "bad thing", "error bad thing"},
      {{T::kEQ, 0, "="}, "<op:'='>", "<op:'='>"},
      {{T::kIf, 0, "IF"}, "<IF>", "<IF>"},
      {{T::kAnd, 0, "&&"}, "<&&>", "<&&>"},
      {{T::kFor, 0, "For"}, R"("For")", R"("For")"},
      {{T::kRightBracket, 0, "]"}, R"("]")", R"("]")"},
      {{T::kNumber, 0, "12"}, R"("12")", R"(number "12")"},
      {{T::kString, 0, "'0123456789'"},
       R"("'012345678"...)",
       R"(string "'012345678"...)"},
      {{T::kString, 0, "'01234567'"},
       R"("'01234567'")",
       R"(string "'01234567'")"},
      {{T::kMultilineString, 0, "'''\xe4\xb8\xad\xe4\xb8\xad'''"},
       "\"'''\xe4\xb8\xad\xe4\xb8\xad'''\"...",
       "\"<Item 57363>\" \"'''\xe4\xb8\xad\xe4\xb8\xad'''\"..."},
      {{T::kQuotedString, 0, "`a`"}, R"("`a`")", R"("<Item 57362>" "`a`")"},
      {{T::kComment, 0, "#c"}, R"("#c")", R"(comment "#c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.string);
    EXPECT_EQ(c.item.String(), c.string);
    EXPECT_EQ(c.item.Desc(), c.desc);
  }
  const Item item{T::kID, 4, "abc"};
  EXPECT_EQ(item.Range().start, 4);
  // The end is exclusive: start 4 plus 3 bytes gives 7.
  EXPECT_EQ(item.Range().end, 7);
}

TEST(KeywordTest, Lookup) {
  struct Case {
    const char* word;
    ItemType want;
  };
  const Case cases[] = {
      {"if", T::kIf},
      {"ELSE", T::kElse},
      {"Nil", T::kNil},
      {"null", T::kNull},
      {"inf", T::kNumber},
      {"nAn", T::kNumber},
      {"infinity", T::kID},
      {"iff", T::kID},
      {"", T::kID},
      {"Identifier", T::kIdentifier},
      {"identifiers", T::kID},
      {"\u0130F", T::kIf},  // simple lower-case mapping: U+0130 is "i"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(LookupKeyword(c.word), c.want);
  }
}

}  // namespace
}  // namespace quorvane::pelidra::parser
