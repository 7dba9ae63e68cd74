/*
 * Tests the two ways of resolving a byte offset, the line table in PosCache and the plain scan in
 * LnCol, against fixed expectations and against each other. Invalid offsets show up differently:
 * the cache returns kInvalidLnColPos, the scan an error.
 */
#include "src/pelidra/token/pos.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::pelidra::token {
namespace {

TEST(PosCacheTest, ResolvesOffsets) {
  struct Case {
    const char* label;
    std::string text;
    Pos pos;
    LnColPos want;
  };
  const Case cases[] = {
      {"empty text, offset 0", "", 0, {0, 1, 1}},
      {"empty text, offset 1", "", 1, kInvalidLnColPos},
      {"negative", "ab", -1, kInvalidLnColPos},
      {"first byte", "ab\ncd", 0, {0, 1, 1}},
      {"the newline ends line 1", "ab\ncd", 2, {2, 1, 3}},
      {"after the newline", "ab\ncd", 3, {3, 2, 1}},
      {"end of text", "ab\ncd", 5, {5, 2, 3}},
      {"beyond the end", "ab\ncd", 6, kInvalidLnColPos},
      {"end after n lines", "a\nb\nc\n", 6, {6, 4, 1}},
      {"two-byte character counts two columns", "\xc3\xa9x", 2, {2, 1, 3}},
      {"carriage return is a column", "a\r\nb", 2, {2, 1, 3}},
      {"empty lines", "\n\n\nx", 3, {3, 4, 1}},
      {"middle of many lines", "l1\nl2\nl3\nl4\nl5\n", 10, {10, 4, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cache keeps only a view, which stays valid because the text lives in the table.
    const PosCache cache(c.text);
    EXPECT_EQ(cache.LnCol(c.pos), c.want);
    auto plain = LnCol(c.text, c.pos);
    if (c.want == kInvalidLnColPos) {
      ASSERT_FALSE(plain.ok());
      EXPECT_EQ(plain.error().message(), "invalid position");
    } else {
      ASSERT_TRUE(plain.ok());
      EXPECT_EQ(plain->ln, c.want.ln);
      EXPECT_EQ(plain->col, c.want.col);
    }
  }
}

TEST(PosCacheTest, LineTableAndReuse) {
  PosCache cache("ab\ncd\n");
  EXPECT_EQ(cache.line_start_pos(), (std::vector<Pos>{0, 3, 6}));
  cache.Reset("");
  // Even an empty text has one line, and no starts from the earlier text may remain.
  EXPECT_EQ(cache.line_start_pos(), (std::vector<Pos>{0}));
  EXPECT_EQ(cache.LnCol(0), (LnColPos{0, 1, 1}));
}

TEST(PosCacheTest, AgreesWithTheScanEverywhere) {
  const std::string text = "x = 1\n\nif a {\r\n  b = \"\xe4\xb8\xad\"\n}\n";
  const PosCache cache(text);
  // The bound is inclusive because the end of the text is a valid offset.
  for (Pos p = 0; p <= static_cast<Pos>(text.size()); ++p) {
    SCOPED_TRACE(p);
    auto plain = LnCol(text, p);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(cache.LnCol(p), (LnColPos{p, plain->ln, plain->col}));
  }
}

}  // namespace
}  // namespace quorvane::pelidra::token
