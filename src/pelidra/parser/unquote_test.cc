/*
 * Table-driven tests for the two unquoting functions. Each row pairs an input, quotes included,
 * with either the expected value or a failure, and a loop runs the function on it and compares.
 * Failing rows leave the expected value empty, as it is not read for them.
 */
#include "src/pelidra/parser/unquote.h"

#include <gtest/gtest.h>

namespace quorvane::pelidra::parser {
namespace {

TEST(UnquoteTest, Forms) {
  struct Case {
    const char* label;
    // A std::string rather than a C string, so inputs and expected values can carry a NUL byte.
    std::string in;
    bool ok;
    std::string want;
  };
  // Inputs written as raw literals pass their backslashes on to Unquote, while in ordinary
  // literals the compiler resolves the escapes first. The octal row gives its expected value an
  // explicit length of 3, because the NUL from \000 would otherwise cut it to "A".
  const Case cases[] = {
      {"plain double", R"("abc")", true, "abc"},
      {"single quotes hold any number of characters", "'abc'", true, "abc"},
      {"empty", "''", true, ""},
      {"other quote inside", R"("it's")", true, "it's"},
      {"other quote inside single", R"('say "hi"')", true, R"(say "hi")"},
      {"simple escapes", R"("\a\b\f\n\r\t\v\\")", true, "\a\b\f\n\r\t\v\\"},
      {"escaped own quote", R"("a\"b")", true, "a\"b"},
      {"escaped own single quote", R"('a\'b')", true, "a'b"},
      {"octal", R"("\101\000\377")", true, std::string("A\0\xff", 3)},
      {"hex bytes", R"("\x41\xff")", true, "A\xff"},
      {"unicode", R"("\u00e9\U0001F600")", true, "\u00e9\U0001F600"},
      {"multi-byte characters copied", "\"\u4e2d\\n\"", true, "\u4e2d\n"},
      {"raw body kept with carriage return and backslash", "`a\\n\r\nb`", true,
       "a\\n\r\nb"},
      {"raw body with a backquote", "`a`b`", false, ""},
      {"capital X", R"("\X41")", false, ""},
      {"escaped backquote", R"("\`")", false, ""},
      {"escaped other quote", R"("\'")", false, ""},
      {"escaped other quote in single", R"('\"')", false, ""},
      {"backslash at the end", "\"a\\\"", false, ""},
      {"unescaped own quote", R"("a"b")", false, ""},
      {"newline", "\"a\nb\"", false, ""},
      {"octal above 255", R"("\400")", false, ""},
      {"octal too short", R"("\12")", false, ""},
      {"hex too short", R"("\x4")", false, ""},
      {"unicode above U+10FFFF", R"("\U00110000")", false, ""},
      {"surrogate", R"("\uD800")", false, ""},
      {"mismatched quotes", R"("abc')", false, ""},
      {"one byte", "\"", false, ""},
      {"no quotes", "abc", false, ""},
      {"unknown escape", R"("\q")", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Unquote(c.in);
    // This has to be an ASSERT: it ends the test on a mismatch, so the code below never reads a
    // value from an error or an error from a value.
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "invalid syntax");
    }
  }
}

TEST(UnquoteMultilineTest, Forms) {
  struct Case {
    const char* label;
    std::string in;
    bool ok;
    std::string want;
  };
  // The rows pin the length limits and the mirror rule. Five bytes are too short and exactly six
  // give an empty string. In the mirrored row the opening '"' is matched byte by byte from the
  // other end, leaving x, while a run of equal letters mirrors correctly but fails for not
  // starting with a quote.
  const Case cases[] = {
      {"body kept as written", "\"\"\"a\\n\"b\n'c\"\"\"", true, "a\\n\"b\n'c"},
      {"single quotes", "'''x'''", true, "x"},
      {"six quotes of any kind", "\"\"'\"'\"", true, ""},
      {"mirrored mixed quotes", "\"'\"x\"'\"", true, "x"},
      {"closing not mirrored", "\"\"\"x'\"\"", false, ""},
      {"too short", "\"\"\"\"\"", false, ""},
      {"not quotes", "aaaxaaa", false, ""},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.label);
    auto got = UnquoteMultiline(c.in);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().message(), "invalid syntax");
    }
  }
}

}  // namespace
}  // namespace quorvane::pelidra::parser
