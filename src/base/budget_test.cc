#include "src/base/budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace quorvane::base {
namespace {

TEST(ByteChargeTest, RefusesPastItsCeilingOrTheSharedBudget) {
  ByteBudget budget(100);
  {
    ByteCharge a(&budget, 60);
    ByteCharge b(&budget, 1000);
    EXPECT_TRUE(a.Take(60).ok());
    // Its own ceiling: asking again cannot help.
    Error over = a.Take(1);
    EXPECT_TRUE(over.Is(ErrOverCeiling));
    EXPECT_EQ(over.message(), "解码后的数据超过本次请求的内存上限（60 字节）");
    // The budget: others hold it now.
    EXPECT_TRUE(b.Take(41).Is(ErrBudgetExhausted));
    EXPECT_TRUE(b.Take(40).ok());
    // More than the whole budget is never possible.
    EXPECT_TRUE(b.Take(61).Is(ErrOverCeiling));
    EXPECT_EQ(budget.used(), 100u);
    EXPECT_EQ(a.held(), 60u);
    // A raised ceiling lets the charge go on.
    a.set_ceiling(70);
    EXPECT_TRUE(a.Take(1).Is(ErrBudgetExhausted));
  }
  EXPECT_EQ(budget.used(), 0u);
  ByteCharge alone(nullptr, 5);
  EXPECT_TRUE(alone.Take(5).ok());
  EXPECT_TRUE(alone.Take(1).Is(ErrOverCeiling));
}

TEST(ByteBudgetTest, ConcurrentDrawsNeverPassTheLimit) {
  ByteBudget budget(1000);
  std::vector<std::thread> threads;
  std::atomic<int> taken{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        if (budget.TryTake(3)) taken.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), 333);
  EXPECT_EQ(budget.used(), 999u);
}

}  // namespace
}  // namespace quorvane::base
