/*
 * Checks the token readers through Consume alone, on parsers filled in by hand instead of compiled
 * from a pattern. The first test runs a table: each row becomes a fresh Parser with its kind and
 * following context, and the token's text, or a marker for a refusal, is held against the row. The
 * second builds the two forms the table cannot express, a parser wrapped in literals and a
 * one-byte class.
 */
#include "src/grok/match/parsers.h"

#include <string>

#include <gtest/gtest.h>

namespace quorvane::grok::match {
namespace {

// Stands for a refusal in the table. It has to differ from the empty string, because an empty
// token is a valid result: kSpaceStar on an empty line yields one.
constexpr char kRefuse[] = "<refused>";

TEST(ConsumeTest, TokensByKindAndContext) {
  struct Case {
    Kind kind;
    std::string line;
    std::string want;
    // Start of the read. Starting past 0 lets a row test what stands before the token: "abc_def"
    // at 4 is refused for kWord, since the underscore before "d" is a word byte and leaves no
    // boundary there.
    size_t pos = 0;
    std::string next_literal = "";
    std::optional<Kind> next_parser = std::nullopt;
  };
  const Case cases[] = {
      {Kind::kYear, "20231", "2023"},
      {Kind::kYear, "202", kRefuse},
      {Kind::kYear, "21", "21"},
      {Kind::kSecond, "59,5", "59,5"},
      {Kind::kSecond, "60", "60"},
      {Kind::kSecond, "59.123", "59.123"},
      {Kind::kSecond, "61", kRefuse},
      {Kind::kSecond, "5", kRefuse},
      {Kind::kSecond, "59.", kRefuse},
      {Kind::kSecond, "59.1.2", kRefuse},
      {Kind::kLogLevel, "WARN", "WARN"},
      {Kind::kLogLevel, "Warn", "Warn"},
      {Kind::kLogLevel, "warn", "warn"},
      {Kind::kLogLevel, "WaRN", kRefuse},
      {Kind::kLogLevel, "warnings", kRefuse},
      {Kind::kIpOrHost, "10.0.0.256 ", "10.0.0.256"},
      {Kind::kIpOrHost, "1.2.3.4a", "1.2.3.4a"},
      {Kind::kIpOrHost, "fe80::1%eth0 more", kRefuse},
      {Kind::kIpOrHost, std::string(64, 'a'), kRefuse},
      // The pattern takes "a." and 63 of the b's, ending inside the label.
      {Kind::kIpOrHost, "a." + std::string(64, 'b'), kRefuse},
      {Kind::kMonth, "Jan", "Jan"},
      {Kind::kMonth, "January", "January"},
      {Kind::kMonth, "May", "May"},
      {Kind::kMonth, "jan", kRefuse},
      {Kind::kMonth, "JAN", kRefuse},
      {Kind::kMonth, "Sept", kRefuse},
      {Kind::kMonth, "Mai", kRefuse},
      {Kind::kMonth, "Okt", kRefuse},
      {Kind::kMonth, "Dez", kRefuse},
      {Kind::kMonth, "M\xC3\xA4rz", kRefuse},
      {Kind::kMonth, "Jan1", kRefuse},
      {Kind::kDay, "Thur", kRefuse},
      {Kind::kDay, "mon", kRefuse},
      {Kind::kMinute, "7", kRefuse},
      {Kind::kHour, "7", "7"},
      {Kind::kMonthNum, "00", kRefuse},
      {Kind::kMonthNum, "012", kRefuse},
      {Kind::kMonthDay, "07", "07"},
      {Kind::kMonthDay, "7", "7"},
      {Kind::kMonthDay, "32", kRefuse},
      {Kind::kHost, "host_x", kRefuse},
      {Kind::kHost, "example.com. x", "example.com."},
      {Kind::kWord, "abc_def", kRefuse, 4},
      {Kind::kInt, "-12", "-12"},
      {Kind::kInt, "-", kRefuse},
      {Kind::kPosInt, "012", kRefuse},
      {Kind::kPosInt, "12x", kRefuse, 0, "x"},
      {Kind::kPosInt, "12-", "12", 0, "-"},
      {Kind::kNumber, ".5", ".5"},
      {Kind::kNumber, "-1.5", "-1.5"},
      {Kind::kNumber, "3", "3"},
      {Kind::kNumber, "-.5", kRefuse},
      {Kind::kNumber, "1. ", "1"},
      {Kind::kNotSpace, "x\ty z", kRefuse, 0, " "},
      {Kind::kNotSpace, "x\ty z", "y", 2, " "},
      {Kind::kQuoted, R"('a\'b' c)", R"('a\'b')"},
      {Kind::kQuoted, R"('a'b' c)", kRefuse, 0, " "},
      {Kind::kQuoted, R"('ab' c)", R"('ab')", 0, " "},
      {Kind::kQuoted, "'a\\\nb' c", kRefuse},
      {Kind::kGreedy, "a:b:c", "a:b", 0, ":"},
      {Kind::kData, "a:b:c", "a", 0, ":"},
      {Kind::kData, "a\n:", kRefuse, 0, ":"},
      {Kind::kData, "a b ]", "a b", 0, "]", Kind::kSpacePlus},
      {Kind::kSpaceStar, "", ""},
      {Kind::kSpace1, "  x", " "},
      {Kind::kTime, "12:34:56", "12:34:56"},
      {Kind::kTime, "12:34:567", kRefuse},
      {Kind::kIso8601, "2023-01-02T03:04:05.123Z x", "2023-01-02T03:04:05.123Z"},
      {Kind::kHttpDate, "10/Oct/2000:13:55:36 -0700]",
       "10/Oct/2000:13:55:36 -0700"},
      {Kind::kUriPathParam, "/a/b?x=1&y=[2] z", "/a/b?x=1&y=[2]"},
      {Kind::kUriPath, "a/b", kRefuse},
  };
  for (const Case& c : cases) {
    Parser p;
    p.kind = c.kind;
    p.allow_empty = c.kind == Kind::kData || c.kind == Kind::kGreedy;
    p.next_literal = c.next_literal;
    // The flag is set apart from the kind because next_parser defaults to kWord, itself a real
    // kind, so the field alone cannot say that no parser follows.
    p.has_next_parser = c.next_parser.has_value();
    if (c.next_parser.has_value()) p.next_parser = *c.next_parser;
    std::optional<Token> tok = Consume(p, c.line, c.pos);
    EXPECT_EQ(tok.has_value() ? std::string(tok->text) : kRefuse, c.want)
        << "kind " << static_cast<int>(c.kind) << " on '" << c.line << "'";
    if (tok.has_value()) {
      // For a bare parser the token is all that is consumed, so "y" read at 2 must end at 3.
      EXPECT_EQ(tok->end, c.pos + tok->text.size());
    }
  }
}

TEST(ConsumeTest, WrappedAndClassParsers) {
  auto inner = std::make_shared<Parser>();
  inner->kind = Kind::kPosInt;
  inner->next_literal = "]";
  // The copy is taken before the wrap fields are set, so the inner parser stays bare. Its next
  // literal is the wrap's suffix, which is what follows the digits.
  Parser wrapped = *inner;
  wrapped.inner = inner;
  wrapped.wrap_prefix = "[";
  wrapped.wrap_suffix = "]";
  std::optional<Token> tok = Consume(wrapped, "[42] x", 0);
  ASSERT_TRUE(tok.has_value());
  EXPECT_EQ(tok->text, "42");
  // The end lies past the suffix while the text leaves both wraps out: one byte for "[", two
  // digits and one for "]" give 4, not the text's size of 2.
  EXPECT_EQ(tok->end, 4U);

  Parser one;
  one.kind = Kind::kClass;
  one.single_char = true;
  auto cls = std::make_shared<CharClass>();
  cls->table['A'] = cls->table['B'] = true;
  one.char_class = cls;
  one.next_literal = ":";
  tok = Consume(one, "AB", 0);
  ASSERT_TRUE(tok.has_value());
  // Both bytes are in the class, so a run would end at 2; single_char stops it after "A", and a
  // token is expected although ":" does not follow.
  EXPECT_EQ(tok->end, 1U);
}

}  // namespace
}  // namespace quorvane::grok::match
