/*
 * Pins the exact text of an error chain and the sharing rules: an append is seen through every
 * pointer to the same error, while a copy grows on its own.
 */
#include "src/pelidra/errchain/errchain.h"

#include <gtest/gtest.h>

namespace quorvane::pelidra::errchain {
namespace {

TEST(PlErrorTest, Text) {
  struct Case {
    const char* label;
    PlError err;
    const char* want;
  };
  const Case cases[] = {
      {"empty chain prints nothing", PlError({}, "boom"), ""},
      {"one entry", PlError({{"a.p", 3, 5, 20}}, "boom"), "a.p:3:5: boom"},
      {"call sites follow, each ending in a colon",
       PlError(
           {{"inner.p", 3, 5, 20}, {"outer.p", 10, 1, 90}, {"top", 2, 7, 9}},
           "key not found"),
       "inner.p:3:5: key not found\nouter.p:10:1:\ntop:2:7:"},
      {"invalid position", PlError({{"x", -1, -1, -1}}, "m"), "x:-1:-1: m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.err.Error(), c.want);
  }
}

TEST(PlErrorTest, AppendChangesTheSharedErrorAndCopyDetaches) {
  PlErrorPtr err = NewErr("inner", token::LnColPos{4, 1, 5}, "bad");
  ASSERT_EQ(err->pos_chain().size(), 1u);
  EXPECT_EQ(err->pos_chain()[0], (Position{"inner", 1, 5, 4}));

  PlErrorPtr holder = err;
  PlErrorPtr copy = err->Copy();
  // Runs after Copy, so holder gains the second line and copy keeps its single position.
  err->ChainAppend("outer", token::LnColPos{30, 3, 2});
  EXPECT_EQ(holder->Error(), "inner:1:5: bad\nouter:3:2:");
  EXPECT_EQ(copy->Error(), "inner:1:5: bad");

  copy->ChainAppend("other", token::kInvalidLnColPos);
  EXPECT_EQ(copy->Error(), "inner:1:5: bad\nother:-1:-1:");
  // Still two entries: the append to the copy did not reach the original.
  EXPECT_EQ(err->pos_chain().size(), 2u);
}

}  // namespace
}  // namespace quorvane::pelidra::errchain
