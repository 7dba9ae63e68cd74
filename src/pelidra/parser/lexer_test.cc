/*
 * Feeds short texts to the lexer and compares the items it hands out with expected ones. LexAll
 * drains a text into a vector of Tok, and one table of cases pins down item types, texts, error
 * messages and, where given, positions. Further tests cover what a stopped lexer answers, the
 * debug records written for numeric escapes, and the package logger. Messages are compared word
 * for word, so rewording an error in the lexer means changing its cases here as well.
 */
#include "src/pelidra/parser/lexer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/pelidra/parser/logger.h"

namespace quorvane::pelidra::parser {
namespace {

using T = ItemType;

// A copy of an item that can outlive its lexer. The text has to be owned, because an error's
// message is held by the lexer, and LexAll destroys that on return.
struct Tok {
  ItemType typ;
  std::string val;
  token::Pos pos = -1;  // -1: not checked

  // A negative position on either side matches any position. Equality is therefore not transitive:
  // an "x" without a position equals an "x" at 0 and an "x" at 4, which differ from each other.
  bool operator==(const Tok& o) const {
    return typ == o.typ && val == o.val &&
           (pos < 0 || o.pos < 0 || pos == o.pos);
  }
};

// GoogleTest finds this by argument-dependent lookup and uses it to print both vectors when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Tok& t) {
  return os << "{" << static_cast<int64_t>(t.typ) << " " << String(t.typ)
            << " \"" << t.val << "\" @" << t.pos << "}";
}

// Items up to and including kEOF or the first kError.
std::vector<Tok> LexAll(std::string_view text) {
  Lexer lexer(text);
  std::vector<Tok> out;
  // The bound ends the loop even if the lexer never reaches kEOF. The result then holds 10000
  // items, far more than any case lists, so the test fails instead of hanging.
  for (int i = 0; i < 10000; ++i) {
    Item item;
    lexer.NextItem(&item);
    out.push_back({item.typ, std::string(item.val), item.pos});
    // An error also ends the list, so the kEOF that would follow it isn't part of the expected
    // items.
    if (item.typ == T::kEOF || item.typ == T::kError) break;
  }
  return out;
}

// Every row gets a fresh lexer, so no depth or quote flag carries over from the row before. The
// closing kEOF or kError is listed too, which makes a missing or extra item at the end a failure.
TEST(LexerTest, Items) {
  struct Case {
    const char* label;
    // Built from a string literal, so a NUL byte inside the literal would cut the text short. A
    // hexadecimal escape in C++ takes as many digits as follow, which is why a literal with a
    // letter such as "b" after \xff is split in two.
    std::string text;
    std::vector<Tok> want;
  };
  // Positions are byte offsets and matter most where something was skipped. In "#c\r\nx" the
  // comment covers 0 and 1, the carriage return at 2 is dropped, and the newline item is at 3.
  // Error rows carry the start of the failed item: in "x = 1x" the number begins at 4, and so does
  // the error.
  const Case cases[] = {
      {"empty", "", {{T::kEOF, "", 0}}},
      {"newline", "\n", {{T::kEOL, "\n", 0}, {T::kEOF, "", 1}}},
      {"assignment",
       "x = 1",
       {{T::kID, "x", 0},
        {T::kEQ, "=", 2},
        {T::kNumber, "1", 4},
        {T::kEOF, "", 5}}},
      {"comment after a name",
       "a#b",
       {{T::kID, "a"}, {T::kComment, "#b", 1}, {T::kEOF, "", 3}}},
      {"comment ends before carriage return",
       "#c\r\nx",
       {{T::kComment, "#c"}, {T::kEOL, "\n", 3}, {T::kID, "x"}, {T::kEOF, ""}}},
      {"carriage return skipped like space",
       "a\r\nb",
       {{T::kID, "a"}, {T::kEOL, "\n", 2}, {T::kID, "b", 3}, {T::kEOF, ""}}},
      {"keywords in any case",
       "IF Elif TRUE Null else",
       {{T::kIf, "IF"},
        {T::kElif, "Elif"},
        {T::kTrue, "TRUE"},
        {T::kNull, "Null"},
        {T::kElse, "else"},
        {T::kEOF, ""}}},
      {"reserved words",
       "while return str int float bool list map identifier for in",
       {{T::kWhile, "while"},
        {T::kReturn, "return"},
        {T::kStr, "str"},
        {T::kInt, "int"},
        {T::kFloat, "float"},
        {T::kBool, "bool"},
        {T::kList, "list"},
        {T::kMap, "map"},
        {T::kIdentifier, "identifier"},
        {T::kFor, "for"},
        {T::kIn, "in"},
        {T::kEOF, ""}}},
      {"inf and nan are numbers, infinity a name",
       "inf INF NaN infinity",
       {{T::kNumber, "inf"},
        {T::kNumber, "INF"},
        {T::kNumber, "NaN"},
        {T::kID, "infinity"},
        {T::kEOF, ""}}},
      {"Kelvin sign lower-cases to a keyword",
       "brea\u212A",
       {{T::kBreak, "brea\u212A"}, {T::kEOF, ""}}},
      {"non-ASCII names",
       "\u4e2d\u6587 ab\u00e9c _x1",
       {{T::kID, "\u4e2d\u6587"},
        {T::kID, "ab\u00e9c"},
        {T::kID, "_x1"},
        {T::kEOF, ""}}},
      {"invalid byte is part of a name",
       "a\xff"
       "b",
       {{T::kID,
         "a\xff"
         "b"},
        {T::kEOF, ""}}},
      {"attribute",
       "x.y",
       {{T::kID, "x"}, {T::kDot, "."}, {T::kID, "y"}, {T::kEOF, ""}}},
      {"dot then number",
       ".5",
       {{T::kDot, "."}, {T::kNumber, "5", 1}, {T::kEOF, ""}}},
      {"signs are their own items",
       "+inf -1",
       {{T::kAdd, "+"},
        {T::kNumber, "inf"},
        {T::kSub, "-"},
        {T::kNumber, "1"},
        {T::kEOF, ""}}},
      {"1.2.3",
       "1.2.3",
       {{T::kNumber, "1.2", 0},
        {T::kDot, ".", 3},
        {T::kNumber, "3", 4},
        {T::kEOF, ""}}},
      {"number forms",
       "1. 1e3 1.5e-3 0x1F 0x1e3 0x 1e 010 0X1.8",
       {{T::kNumber, "1."},
        {T::kNumber, "1e3"},
        {T::kNumber, "1.5e-3"},
        {T::kNumber, "0x1F"},
        {T::kNumber, "0x1e3"},
        {T::kNumber, "0x"},
        {T::kNumber, "1e"},
        {T::kNumber, "010"},
        {T::kNumber, "0X1.8"},
        {T::kEOF, ""}}},
      {"operators",
       "+ - * / % += -= *= /= %= == != < <= > >= ! = && ||",
       {{T::kAdd, "+"},    {T::kSub, "-"},    {T::kMul, "*"},
        {T::kDiv, "/"},    {T::kMod, "%"},    {T::kAddEq, "+="},
        {T::kSubEq, "-="}, {T::kMulEq, "*="}, {T::kDivEq, "/="},
        {T::kModEq, "%="}, {T::kEQEQ, "=="},  {T::kNEQ, "!="},
        {T::kLT, "<"},     {T::kLTE, "<="},   {T::kGT, ">"},
        {T::kGTE, ">="},   {T::kNot, "!"},    {T::kEQ, "="},
        {T::kAnd, "&&"},   {T::kOr, "||"},    {T::kEOF, ""}}},
      {"punctuation",
       "f(a[1], {b: 2}); c",
       {{T::kID, "f"},
        {T::kLeftParen, "("},
        {T::kID, "a"},
        {T::kLeftBracket, "["},
        {T::kNumber, "1"},
        {T::kRightBracket, "]"},
        {T::kComma, ","},
        {T::kLeftBrace, "{"},
        {T::kID, "b"},
        {T::kColon, ":"},
        {T::kNumber, "2"},
        {T::kRightBrace, "}"},
        {T::kRightParen, ")"},
        {T::kSemicolon, ";"},
        {T::kID, "c"},
        {T::kEOF, ""}}},
      {"empty strings",
       "\"\" ''",
       {{T::kString, "\"\"", 0}, {T::kString, "''", 3}, {T::kEOF, ""}}},
      {"strings with the other quote and escapes",
       R"("it's" 'say "hi"' "a\tb\"\\" '\'' "\x41\101\u00e9\U0001F600")",
       {{T::kString, R"("it's")"},
        {T::kString, R"('say "hi"')"},
        {T::kString, R"("a\tb\"\\")"},
        {T::kString, R"('\'')"},
        {T::kString, R"("\x41\101\u00e9\U0001F600")"},
        {T::kEOF, ""}}},
      {"capital X escape passes the lexer",
       R"("\X41")",
       {{T::kString, R"("\X41")"}, {T::kEOF, ""}}},
      {"backquote escape only after a back-quoted item",
       "`n` \"\\`\"",
       {{T::kQuotedString, "`n`"}, {T::kString, "\"\\`\""}, {T::kEOF, ""}}},
      {"multi-line string",
       "\"\"\"a\nb\"'\"\"\" x",
       {{T::kMultilineString, "\"\"\"a\nb\"'\""},
        {T::kString, "\"\""},
        {T::kID, "x"},
        {T::kEOF, ""}}},
      {"multi-line string ends at any three quotes",
       "'''a'\"'",
       {{T::kMultilineString, "'''a'\"'"}, {T::kEOF, ""}}},
      {"six quotes",
       "\"\"\"\"\"\"",
       {{T::kMultilineString, "\"\"\"\"\"\""}, {T::kEOF, ""}}},
      {"back-quoted name over lines",
       "`a\nb` c",
       {{T::kQuotedString, "`a\nb`"}, {T::kID, "c", 6}, {T::kEOF, ""}}},
      {"balanced brackets",
       "([{}])",
       {{T::kLeftParen, "("},
        {T::kLeftBracket, "["},
        {T::kLeftBrace, "{"},
        {T::kRightBrace, "}"},
        {T::kRightBracket, "]"},
        {T::kRightParen, ")"},
        {T::kEOF, ""}}},

      // Errors: the message, at the lexer's start.
      {"bad duration", "12abc", {{T::kError, R"(bad duration: "12")", 0}}},
      {"bad duration after a name",
       "x = 1x",
       {{T::kID, "x"}, {T::kEQ, "="}, {T::kError, R"(bad duration: "1")", 4}}},
      {"underscore in a number",
       "1_000",
       {{T::kError, R"(bad duration: "1")", 0}}},
      {"binary prefix", "0b101", {{T::kError, R"(bad duration: "0")", 0}}},
      {"hex then letter", "0xfg", {{T::kError, R"(bad duration: "0xf")", 0}}},
      {"unknown escape",
       R"("\q")",
       {{T::kError, "unknown escape sequence U+0071 'q'", 0}}},
      {"illegal character in escape",
       R"(x = "\x4g")",
       {{T::kID, "x"},
        {T::kEQ, "="},
        {T::kError, "illegal character U+0067 'g' in escape sequence", 4}}},
      {"octal above 255",
       R"("\400")",
       {{T::kError, "escape sequence is an invalid Unicode code point", 0}}},
      {"surrogate",
       R"("\uD800")",
       {{T::kError, "escape sequence is an invalid Unicode code point", 0}}},
      {"above U+10FFFF",
       R"("\U00110000")",
       {{T::kError, "escape sequence is an invalid Unicode code point", 0}}},
      {"escape cut by the end",
       "\"\\x4",
       {{T::kError, "escape sequence not terminated", 0}}},
      {"backslash at the end",
       "\"\\",
       {{T::kError, "escape squence not terminated", 0}}},
      {"backquote escape before any back-quoted item",
       "\"\\`\"",
       {{T::kError, "unknown escape sequence U+0060 '`'", 0}}},
      {"escaped newline",
       "\"\\\n\"",
       {{T::kError, "unknown escape sequence U+000A", 0}}},
      {"unterminated string",
       "a = 'abc",
       {{T::kID, "a"},
        {T::kEQ, "="},
        {T::kError, "unterminated quoted string within lexString", 4}}},
      {"newline in string",
       "\"ab\ncd\"",
       {{T::kError, "unterminated quoted string within lexString", 0}}},
      {"invalid UTF-8 in a string",
       "\"a\xff\"",
       {{T::kError, "invalid UTF-8 rune", 0}}},
      {"invalid UTF-8 in a raw string",
       "`a\xff`",
       {{T::kError, "invalid UTF-8 rune", 0}}},
      {"invalid UTF-8 in a multi-line string",
       "'''\xc3'''",
       {{T::kError, "invalid UTF-8 rune", 0}}},
      {"unterminated multi-line string",
       "x '''ab''",
       {{T::kID, "x"},
        {T::kError, "unterminated quoted string within lexMultilineString",
         2}}},
      {"unterminated raw string",
       "`abc",
       {{T::kError, "unterminated raw string", 0}}},
      {"unmatched right parenthesis is positioned after it",
       "a)",
       {{T::kID, "a"}, {T::kError, "unexpected right parenthesis ')'", 2}}},
      {"unmatched right brace",
       "}",
       {{T::kError, "unexpected right parenthesis '}'", 1}}},
      {"unclosed parenthesis",
       "f(a\n",
       {{T::kID, "f"},
        {T::kLeftParen, "("},
        {T::kID, "a"},
        {T::kEOL, "\n"},
        {T::kError, "unclosed left parenthesis", 4}}},
      {"unclosed bracket",
       "[",
       {{T::kLeftBracket, "["}, {T::kError, "unclosed left bracket", 1}}},
      {"unmatched right bracket reads as unclosed",
       "]",
       {{T::kRightBracket, "]"}, {T::kError, "unclosed left bracket", 1}}},
      {"unclosed brace",
       "{ ",
       {{T::kLeftBrace, "{"}, {T::kError, "unclosed left brace", 2}}},
      {"parenthesis is checked before the others",
       "{[(",
       {{T::kLeftBrace, "{"},
        {T::kLeftBracket, "["},
        {T::kLeftParen, "("},
        {T::kError, "unclosed left parenthesis", 3}}},
      {"dollar",
       "a $",
       {{T::kID, "a"}, {T::kError, "unexpected character: '$'", 2}}},
      {"control character",
       "\x01",
       {{T::kError, R"(unexpected character: '\x01')", 0}}},
      {"single ampersand",
       "a & b",
       {{T::kID, "a"},
        {T::kError, "unexpected character: '&', expected \"&&\"", 2}}},
      {"single bar",
       "a |",
       {{T::kID, "a"},
        {T::kError, "unexpected character: '|', expected \"||\"", 2}}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the comparison below is the same line for every
    // row.
    SCOPED_TRACE(c.label);
    // A failed row doesn't stop the loop, so one run shows all rows that differ.
    EXPECT_EQ(LexAll(c.text), c.want);
  }
}

// Checks the answers after the last regular item: first the one directly after stopping, which may
// still carry text, then three more that must be empty.
TEST(LexerTest, StoppedLexerAnswersEOFForever) {
  struct Case {
    const char* label;
    std::string text;
    // Position of the first answer after the lexer has stopped, not of the item that stopped it.
    token::Pos eof_pos;
    std::string first_eof_val;
  };
  // For "x" the loop below ends on the kEOF at 1, and the next answer is the same. For "'ab" the
  // string fails with start_ at 0 and pos_ at 3, so the next kEOF covers all three bytes from 0.
  const Case cases[] = {
      {"after the end", "x", 1, ""},
      // The rest of the failed item is the first EOF's text.
      {"after an error", "'ab", 0, "'ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Lexer lexer(c.text);
    Item item;
    // The body runs first because item has no meaningful type until NextItem has filled it.
    do {
      lexer.NextItem(&item);
    } while (item.typ != T::kEOF && item.typ != T::kError);
    // The first answer after stopping, the one compared with eof_pos and first_eof_val.
    lexer.NextItem(&item);
    EXPECT_EQ(item.typ, T::kEOF);
    EXPECT_EQ(item.pos, c.eof_pos);
    EXPECT_EQ(item.val, c.first_eof_val);
    // The window is closed by now, so the text stays empty. last_pos() has to follow each of these
    // answers as it does any other item.
    for (int i = 0; i < 3; ++i) {
      lexer.NextItem(&item);
      EXPECT_EQ(item.typ, T::kEOF);
      EXPECT_EQ(item.val, "");
      EXPECT_EQ(lexer.last_pos(), item.pos);
    }
  }
}

// Each numeric escape writes its limits before the digits are read and its value afterwards. The
// text has four of them, hence eight records; \n returns to the string state earlier and writes
// none.
TEST(LexerTest, NumericEscapesLogTwoDebugRecords) {
  std::vector<std::string> lines;
  // The sink appends to lines by reference, so lines is declared before the logger and outlives
  // it.
  base::Logger logger(base::LogLevel::kDebug,
                      [&lines](std::string_view l) { lines.emplace_back(l); });
  const std::string text = R"("\101\x41\u00e9\U0001F600\n")";
  Lexer lexer(text, &logger);
  Item item;
  lexer.NextItem(&item);
  ASSERT_EQ(item.typ, T::kString);
  const char* const want[] = {
      "n: 3, base: 8, max: 255",      "get number 65",
      "n: 2, base: 16, max: 255",     "get number 65",
      "n: 4, base: 16, max: 1114111", "get number 233",
      "n: 8, base: 16, max: 1114111", "get number 128512",
  };
  // Has to be an ASSERT: the loop indexes want by the number of lines, and an extra line would
  // read past the array.
  ASSERT_EQ(lines.size(), std::size(want));
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // Searches for the message field alone, so other fields of the record are free to vary. The
    // closing quote is part of the search; without it "get number 65" would also match a longer
    // number.
    EXPECT_NE(lines[i].find(std::string("msg=\"") + want[i] + "\""),
              std::string::npos)
        << lines[i];
    EXPECT_NE(lines[i].find("level=DEBUG"), std::string::npos);
  }

  // Above debug level nothing is written.
  lines.clear();
  // Raises the level on the same logger, so a second lexer over the same text shows that the level
  // decides about the records and not about the item.
  logger.SetLevel(base::LogLevel::kInfo);
  Lexer quiet(text, &logger);
  quiet.NextItem(&item);
  EXPECT_EQ(item.typ, T::kString);
  EXPECT_TRUE(lines.empty());
}

// The second expectation presumes that the test process itself runs above debug level, because the
// package logger takes its level from the process.
TEST(LexerTest, PackageLoggerFollowsTheProcessLevel) {
  EXPECT_EQ(ParserLogger().name(), "pelidra.parser");
  EXPECT_FALSE(ParserLogger().Enabled(base::LogLevel::kDebug));
}

}  // namespace
}  // namespace quorvane::pelidra::parser
