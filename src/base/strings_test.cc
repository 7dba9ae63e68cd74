/*
 * Checks the text helpers with tables of inputs and wanted results, one table per test.
 * SCOPED_TRACE names the failing row, and EXPECT_EQ lets the remaining rows run after a failure.
 * Most of the rows sit at the edges: empty text, Unicode spaces, invalid bytes and separators at
 * either end.
 */
#include "src/base/strings.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace quorvane::base {
namespace {

TEST(StringsTest, BlankAndTrimKnowUnicodeSpace) {
  struct Case {
    const char* label;
    std::string_view in;
    bool blank;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", " \t\n a b \r\v", false, "a b"},
      {"full-width and no-break", "\u3000\u00a0名称\u2003", false, "名称"},
      {"only unicode space", "\u3000\u00a0\u200a", true, ""},
      {"invalid byte is text", " \xff ", false, "\xff"},
      {"zero-width space is not space", "\u200b", false, "\u200b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsBlank(c.in), c.blank);
    EXPECT_EQ(TrimSpace(c.in), c.trimmed);
  }
}

TEST(StringsTest, ToLowerMapsRunesAndReplacesInvalidBytes) {
  EXPECT_EQ(ToLower("ABC xyz"), "abc xyz");
  // The Σ ends a word, where context-sensitive lower-casing would give ς; the rune-by-rune mapping
  // gives σ.
  EXPECT_EQ(ToLower("ÉCOLE ĀΣ ＡＢ"), "école āσ ａｂ");
  EXPECT_EQ(ToLower("数据流"), "数据流");
  // 'Z' is no hex digit, so the escape ends after "\xff" and the literal needs no split.
  EXPECT_EQ(ToLower("a\xffZ"), "a\uFFFDz");
}

TEST(TrimTest, Cases) {
  // Some literals are split because a hex escape takes in as many hex digits as follow: "\xa9a"
  // would be a single escape. The U+FFFD rows show that a stray byte and an encoded U+FFFD match
  // each other, whichever of the two texts holds them.
  struct Case {
    const char* label;
    const char* s;
    const char* cutset;
    const char* want;
  } cases[] = {
      {"both ends", ",,a,b,,", ",", "a,b"},
      {"set of several", "xyaxy", "yx", "a"},
      {"empty cutset", " a ", "", " a "},
      {"all trimmed", "aaa", "a", ""},
      {"multibyte",
       "\xc3\xa9"
       "a\xc3\xa9",
       "\xc3\xa9", "a"},
      {"invalid byte is U+FFFD",
       "\xff"
       "a\xff",
       "\xef\xbf\xbd", "a"},
      {"invalid cutset byte",
       "\xef\xbf\xbd"
       "a",
       "\xfe", "a"},
      {"inner kept", "a::1,", ",", "a::1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Trim(c.s, c.cutset), c.want);
  }
}

TEST(SplitTest, Cases) {
  using Parts = std::vector<std::string_view>;
  struct Case {
    const char* in;
    Parts want;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,", {"", "a", ""}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Split(c.in, ','), c.want);
  }
}

TEST(CanonicalHeaderKeyTest, Cases) {
  // The last two rows hold a space and a ':', which are no token characters, so the name must come
  // back as it was.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"user-agent", "User-Agent"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-api-KEY", "X-Api-Key"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_y", "X_y"},
      {"", ""},
      {"bad name", "bad name"},
      {"x:y", "x:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base
