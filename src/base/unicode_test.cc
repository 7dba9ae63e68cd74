#include "src/base/unicode.h"

#include <gtest/gtest.h>

namespace quorvane::base {
namespace {

TEST(UnicodeTest, UpperCase) {
  EXPECT_EQ(ToUpper("abc xyz"), "ABC XYZ");
  // Simple mappings only: ß has no single-character upper case.
  EXPECT_EQ(ToUpper("straße é ǆ"), "STRAßE É Ǆ");
  EXPECT_EQ(ToUpper("a\xFF"), "A\uFFFD");
}

TEST(UnicodeTest, Classes) {
  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_TRUE(IsLetter(U'中'));
  EXPECT_FALSE(IsLetter(U'1'));
  EXPECT_FALSE(IsLetter(U'_'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'٣'));  // Arabic-Indic three
  EXPECT_FALSE(IsDigit(U'Ⅻ'));  // a letter-like number, not Nd
  EXPECT_TRUE(IsHan(U'中'));
  EXPECT_TRUE(IsHan(U'〇'));
  EXPECT_FALSE(IsHan(U'あ'));
  EXPECT_FALSE(IsHan(U'Ａ'));
  EXPECT_FALSE(IsHan(U'a'));
}

}  // namespace
}  // namespace quorvane::base
