/*
 * Drives the sender cache with a fake clock, so idle times are exact and no test waits. `Take`
 * stands for a lane worker starting a pass, and the tests hold on to the returned pointers. That
 * lets them compare identities and ask a sender whether it was closed after the cache has dropped
 * it.
 */
#include "src/engine/sender_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "src/testing/fake_clock.h"

namespace quorvane::engine {
namespace {

using destination::Sender;
using SenderPtr = std::shared_ptr<LaneSender>;
using std::chrono::seconds;

model::Destination Http(std::string id) {
  model::Destination d;
  d.id = std::move(id);
  d.name = "target";
  d.type = "http";
  d.url = "http://127.0.0.1:9/in";
  return d;
}

// Lanes differ only in their second part, so each number has its own cache entry.
store::Work Lane(int i) {
  return store::Work{"flow", "dst" + std::to_string(i)};
}

class SenderCacheTest : public ::testing::Test {
 protected:
  SenderCacheTest()
      : cache_(
            [this](const model::Destination& d) {
              // Counts the calls, so a test can tell a reused sender from a rebuilt one.
              ++builds_;
              return Sender::New(nullptr, d);
            },
            clock_) {}

  SenderPtr Take(int lane, int64_t version = 1) {
    base::Result<SenderPtr> s =
        cache_.SenderFor(Lane(lane), version, Http("dst"));
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  // The clock and the counter are declared before the cache, which refers to both, so they are
  // still alive when its destructor runs.
  testing::FakeClock clock_;
  std::atomic<int> builds_{0};
  SenderCache cache_;
};

TEST_F(SenderCacheTest, ReuseWhileIdleLessThanAMinute) {
  struct Case {
    const char* label;
    seconds idle;
    int64_t version;
    bool reused;
  } cases[] = {
      {"59 s", seconds(59), 1, true},
      {"60 s", seconds(60), 1, false},
      {"61 s", seconds(61), 1, false},
      {"other version", seconds(0), 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SenderPtr first = Take(0);
    cache_.Release(Lane(0), first.get());
    clock_.Advance(c.idle);
    // The counter runs on through all cases, so only the difference is compared.
    const int before = builds_;
    const SenderPtr next = Take(0, c.version);
    EXPECT_EQ(next == first, c.reused);
    EXPECT_EQ(builds_ - before, c.reused ? 0 : 1);
    // A replaced sender is closed.
    EXPECT_EQ(first->get().closed(), !c.reused);
    EXPECT_EQ(cache_.size(), 1u);
    // Discarding leaves the cache empty, so the next case starts with a fresh sender.
    cache_.Discard(Lane(0), next.get());
    EXPECT_TRUE(next->get().closed());
    EXPECT_EQ(cache_.size(), 0u);
  }
}

TEST_F(SenderCacheTest, FullOfIdleSendersEvictsTheOldest) {
  std::vector<SenderPtr> held;
  for (int i = 0; i < 32; ++i) {
    held.push_back(Take(i));
    clock_.Advance(seconds(1));
  }
  // Handed back in reverse: lane 31 has been idle longest.
  for (int i = 31; i >= 0; --i) {
    // Lane 31 is handed back at second 32 and lane 0 at second 63. At second 64 they have been
    // idle for 32 s and 1 s, both under the 60 s limit, so only the capacity can push one out.
    cache_.Release(Lane(i), held[i].get());
    clock_.Advance(seconds(1));
  }
  ASSERT_EQ(cache_.size(), 32u);
  const SenderPtr fresh = Take(32);
  EXPECT_EQ(cache_.size(), 32u);
  EXPECT_TRUE(held[31]->get().closed());
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(held[i]->get().closed()) << i;
  // Lane 0 still has its sender; lane 31 builds anew.
  const int before = builds_;
  EXPECT_EQ(Take(0), held[0]);
  EXPECT_EQ(builds_, before);
  // Lane 31 was evicted, so it gets a new sender, which in turn evicts lane 30, now the longest
  // idle.
  EXPECT_NE(Take(31), held[31]);
  EXPECT_EQ(builds_, before + 1);
}

TEST_F(SenderCacheTest, FullOfBusySendersGrows) {
  std::vector<SenderPtr> held;
  for (int i = 0; i < 33; ++i) held.push_back(Take(i));
  EXPECT_EQ(cache_.size(), 33u);
  for (const auto& s : held) EXPECT_FALSE(s->get().closed());
  // Once some are idle, the next new lane evicts one of them and the cache
  // does not grow further.
  cache_.Release(Lane(5), held[5].get());
  // Evicting lane 5 brings 33 entries down to 32, and the new lane makes 33 again: the cache
  // doesn't shrink back to its capacity.
  Take(40);
  EXPECT_EQ(cache_.size(), 33u);
  EXPECT_TRUE(held[5]->get().closed());
}

TEST_F(SenderCacheTest, HandBackAndDiscardOnlyTouchTheirOwnEntry) {
  const SenderPtr stale = Take(0);
  cache_.Release(Lane(0), stale.get());
  clock_.Advance(seconds(61));
  const SenderPtr current = Take(0);
  ASSERT_NE(stale, current);
  // The stale sender is no longer the lane's: handing it back or discarding
  // it leaves the entry busy and in place.
  cache_.Release(Lane(0), stale.get());
  cache_.Discard(Lane(0), stale.get());
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_FALSE(current->get().closed());
  // A busy entry is reused even so (only its lane's worker asks for it).
  EXPECT_EQ(Take(0), current);
}

TEST_F(SenderCacheTest, BuildFailureLeavesNoEntry) {
  model::Destination bad = Http("dst");
  // Without a URL the sender can't be built, and the cache must pass that error on unchanged.
  bad.url.clear();
  base::Result<SenderPtr> s = cache_.SenderFor(Lane(0), 1, bad);
  EXPECT_EQ(s.error().message(), "缺少 Destination 配置：url");
  EXPECT_EQ(cache_.size(), 0u);
}

TEST_F(SenderCacheTest, CloseAllClosesEverySender) {
  std::vector<SenderPtr> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(Take(i));
    // Lanes 0, 2 and 4 are idle and lanes 1 and 3 stay marked busy, so both kinds must be closed.
    if (i % 2 == 0) cache_.Release(Lane(i), held.back().get());
  }
  cache_.CloseAll();
  EXPECT_EQ(cache_.size(), 0u);
  for (const auto& s : held) EXPECT_TRUE(s->get().closed());
}

}  // namespace
}  // namespace quorvane::engine
