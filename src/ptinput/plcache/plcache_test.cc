/*
 * Tests storing, expiry, replacement and closing of the cache. All but the last test drive the
 * loop with a fake clock, so each step of the wheel happens when the test advances time. They wait
 * for the loop to be asleep before moving the clock and again before looking at the result.
 */
#include "src/ptinput/plcache/plcache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/testing/fake_clock.h"

namespace quorvane::ptinput::plcache {
namespace {

using pelidra::ast::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// "value" as text, or "-" when absent, or the error's text.
std::string Lookup(const Cache& c, std::string_view key) {
  Value v;
  // Starts as true, so a Get that forgot to clear it would not pass as "absent".
  bool found = true;
  base::Error err = c.Get(key, &v, &found);
  if (!err.ok()) return err.message();
  if (!found) return "-";
  const auto* s = std::get_if<std::string>(&v);
  return s ? *s : "?";
}

// The clock never moves here, so nothing expires, and the cases build on one another in the same
// cache.
TEST(CacheTest, SetAndGet) {
  testing::FakeClock clock;
  Cache c(Options{seconds(1), 4, &clock});
  EXPECT_EQ(Lookup(c, "a"), "-");
  struct Case {
    const char* label;
    const char* key;
    const char* value;
    std::chrono::nanoseconds expiration;
    std::string want_err;
    std::string want_a;
  };
  const Case cases[] = {
      {"zero lifetime", "a", "x", seconds(0), "illegal arguments", "-"},
      {"negative lifetime", "a", "x", seconds(-1), "illegal arguments", "-"},
      {"stored", "a", "x", seconds(5), "", "x"},
      {"replaced", "a", "y", seconds(5), "", "y"},
      {"another key", "b", "z", seconds(5), "", "y"},
      {"bad lifetime leaves the old item", "a", "w", seconds(0),
       "illegal arguments", "y"},
  };
  for (const auto& c_ : cases) {
    SCOPED_TRACE(c_.label);
    base::Error err =
        c.Set(c_.key, Value(std::string(c_.value)), c_.expiration);
    EXPECT_EQ(err.message(), c_.want_err);
    EXPECT_EQ(Lookup(c, "a"), c_.want_a);
  }
  EXPECT_EQ(Lookup(c, "b"), "z");
  EXPECT_TRUE(c.Set("a", Value(), seconds(0)).Is(ErrIllegalArguments));
}

TEST(CacheTest, ItemsExpireAfterTheirLifetime) {
  struct Case {
    const char* label;
    std::chrono::nanoseconds expiration;
    int last_tick_present;  // gone from the next one on
  };
  // An item of n - 1 covering intervals is present through step n - 1: 1500 ms gives n = 3, so it
  // is still there after step 2 and gone after step 3.
  const Case cases[] = {
      {"whole intervals", seconds(3), 3},
      {"part of an interval", milliseconds(1500), 2},
      {"more than a turn of the wheel", seconds(10), 10},
      {"exactly a turn", seconds(4), 4},
      {"shortest", milliseconds(1), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeClock clock;
    Cache cache(Options{seconds(1), 4, &clock});
    // The loop takes its start time from the clock. Advancing before it sleeps would shift its
    // steps and break the count below.
    clock.WaitForSleepers(1);
    ASSERT_TRUE(cache.Set("k", Value(std::string("v")), c.expiration).ok());
    for (int tick = 1; tick <= c.last_tick_present + 1; ++tick) {
      SCOPED_TRACE(tick);
      clock.Advance(seconds(1));
      // Waits until the loop sleeps towards a later time, so the step is done before the lookup.
      clock.WaitForSleeperAfter(clock.MonoNow());
      EXPECT_EQ(Lookup(cache, "k"), tick <= c.last_tick_present ? "v" : "-");
    }
  }
}

// Both lifetimes fall in slot 2 of 8: 9 s gives n = 10 with one turn to wait, 1 s gives n = 2 with
// none. Only the turn count tells old from new, so an item left behind by a replacement would
// show.
TEST(CacheTest, ReplacingTakesTheNewLifetime) {
  testing::FakeClock clock;
  Cache cache(Options{seconds(1), 8, &clock});
  clock.WaitForSleepers(1);
  ASSERT_TRUE(cache.Set("short", Value(std::string("1")), seconds(9)).ok());
  ASSERT_TRUE(cache.Set("short", Value(std::string("2")), seconds(1)).ok());
  ASSERT_TRUE(cache.Set("long", Value(std::string("1")), seconds(1)).ok());
  ASSERT_TRUE(cache.Set("long", Value(std::string("2")), seconds(9)).ok());
  // The missed deadlines have already passed, so the loop takes all three steps before sleeping
  // again.
  clock.Advance(seconds(3));  // three steps at once
  clock.WaitForSleeperAfter(clock.MonoNow());
  EXPECT_EQ(Lookup(cache, "short"), "-");
  EXPECT_EQ(Lookup(cache, "long"), "2");
}

TEST(CacheTest, StopClosesTheCache) {
  testing::FakeClock clock;
  Cache cache(Options{seconds(1), 4, &clock});
  ASSERT_TRUE(cache.Set("k", Value(std::string("v")), seconds(5)).ok());
  clock.WaitForSleepers(1);
  cache.Stop();
  EXPECT_EQ(clock.sleepers(), 0u);  // the loop has ended
  EXPECT_EQ(Lookup(cache, "k"), "cache is closed");
  EXPECT_TRUE(cache.Set("k", Value(), seconds(5)).Is(ErrCacheClosed));
  // A second Stop returns at once and changes nothing.
  cache.Stop();
  EXPECT_EQ(Lookup(cache, "k"), "cache is closed");
}

TEST(CacheTest, ConcurrentUse) {
  Cache cache;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        // The threads start 7 keys apart on the same 16 keys, so they overwrite each other's
        // items. Each value equals its key, so a hit can be checked whichever thread stored it.
        const std::string key = std::to_string((t * 7 + i) % 16);
        base::Error set = cache.Set(key, Value(key), seconds(60));
        // Stop may come at any moment, so being closed is as good an answer as success.
        EXPECT_TRUE(set.ok() || set.Is(ErrCacheClosed)) << set.message();
        Value v;
        bool found = false;
        base::Error get = cache.Get(key, &v, &found);
        EXPECT_TRUE(get.ok() || get.Is(ErrCacheClosed)) << get.message();
        EXPECT_TRUE(!get.ok() || !found || v == Value(key));
      }
    });
  }
  threads.emplace_back([&cache] { cache.Stop(); });
  // Destroying a jthread joins it, so Stop has finished before the lookup.
  threads.clear();
  EXPECT_EQ(Lookup(cache, "0"), "cache is closed");
}

}  // namespace
}  // namespace quorvane::ptinput::plcache
