/*
 * Checks the escape functions against a table of inputs, then escaping alone and as a round trip.
 */
#include "src/escape/bytes.h"

#include <gtest/gtest.h>

namespace quorvane::escape {
namespace {

TEST(EscapeTest, EscapedPairsOnly) {
  struct Case {
    const char* label;
    std::string_view in;
    bool escaped;
    std::string_view unescaped;
  } cases[] = {
      {"empty", "", false, ""},
      {"plain", "cpu", false, "cpu"},
      {"space", R"(a\ b)", true, "a b"},
      {"quote", R"(a\"b)", true, "a\"b"},
      {"comma and equals", R"(a\,b\=c)", true, "a,b=c"},
      {"other backslash stays", R"(a\nb)", false, R"(a\nb)"},
      {"trailing backslash", "a\\", false, "a\\"},
      {"double backslash then comma", R"(a\\,b)", true, R"(a\,b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(IsEscaped(c.in), c.escaped);
    EXPECT_EQ(Unescape(c.in), c.unescaped);
    // The starting "x" proves that the function appends and does not overwrite.
    std::string dst = "x";
    AppendUnescaped(&dst, c.in);
    EXPECT_EQ(dst, "x" + std::string(c.unescaped));
  }
}

TEST(EscapeTest, StringEscapesFourBytes) {
  // The backslash before "f" is not doubled, since only the comma, quote, space and equals sign
  // are escaped.
  EXPECT_EQ(String("a b,c=d\"e\\f"), R"(a\ b\,c\=d\"e\f)");
  EXPECT_EQ(Unescape(String("a b,c=d\"e")), "a b,c=d\"e");
}

}  // namespace
}  // namespace quorvane::escape
