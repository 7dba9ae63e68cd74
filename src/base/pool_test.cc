/*
 * Checks that the pool hands back reset objects, keeps no more than its idle limit and never
 * leases one object to two holders at once. Leases return their objects when they leave scope, so
 * the inner blocks set the order of events.
 */
#include "src/base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quorvane::base {
namespace {

struct Buffer {
  std::string data;
  int resets = 0;
};

TEST(PoolTest, ReusesResetObjectsAndBoundsIdle) {
  int created = 0;
  Pool<Buffer> pool(
      [&] {
        ++created;
        return std::make_unique<Buffer>();
      },
      [](Buffer& b) {
        b.data.clear();
        ++b.resets;
      },
      /*max_idle=*/2);
  // Kept only to compare addresses once the lease has ended.
  Buffer* first;
  {
    auto a = pool.Get();
    a->data = "dirty";
    first = a.get();
  }
  EXPECT_EQ(pool.idle(), 1u);
  {
    auto again = pool.Get();
    EXPECT_EQ(again.get(), first);  // Reused, and reset before reuse.
    EXPECT_EQ(again->data, "");
    EXPECT_EQ(again->resets, 1);
  }
  {
    // Three leased at once; only two stay idle afterwards.
    auto a = pool.Get(), b = pool.Get(), c = pool.Get();
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(b.get(), c.get());
  }
  // The first object is leased again, so three simultaneous leases need just two new ones.
  EXPECT_EQ(created, 3);
  EXPECT_EQ(pool.idle(), 2u);
}

TEST(PoolTest, NeverSharedWhileLeased) {
  Pool<std::atomic<int>> pool(
      [] { return std::make_unique<std::atomic<int>>(0); });
  std::atomic<bool> shared{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        auto obj = pool.Get();
        // A nonzero old value means another thread holds this object too. The decrement restores 0
        // before return, as this pool has no reset.
        if (obj->fetch_add(1) != 0) shared = true;
        obj->fetch_sub(1);
      }
    });
  }
  // Destroying the jthreads joins them, so the checks below see the final state.
  threads.clear();
  EXPECT_FALSE(shared.load());
  EXPECT_LE(pool.idle(), 4u);
}

}  // namespace
}  // namespace quorvane::base
