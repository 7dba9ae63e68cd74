/*
 * Checks the text encoding, the byte layout and the distinctness of new identifiers, including
 * when several threads draw on the shared counter at once.
 */
#include "src/uniqid/xid.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quorvane::uniqid {
namespace {

TEST(XidTest, TextIsBase32HexOfTheBytes) {
  // Bit patterns chosen so that every alphabet edge appears.
  const Id zero{};
  EXPECT_EQ(IdText(zero), "00000000000000000000");
  Id ones;
  ones.fill(0xFF);
  // 19 full groups of ones, then the last bit followed by four zero bits.
  EXPECT_EQ(IdText(ones), std::string(19, 'v') + "g");
  const Id seq{0x4d, 0x88, 0xe1, 0x5b, 0x60, 0xf4,
               0x86, 0xe4, 0x28, 0x41, 0x2d, 0xc9};
  // The first byte 0x4d starts with the bits 01001, which is 9, and the last byte 0xc9 ends in a
  // 1, which is padded to 10000 and gives 'g'.
  EXPECT_EQ(IdText(seq), "9m4e2mr0ui3e8a215n4g");
}

TEST(XidTest, LayoutOfTheBytes) {
  const Id a = NewId(0x01020304);
  const Id b = NewId(0x01020304);
  EXPECT_EQ(a[0], 1);
  EXPECT_EQ(a[1], 2);
  EXPECT_EQ(a[2], 3);
  EXPECT_EQ(a[3], 4);
  // Machine and process parts are stable; the counter grows by one.
  for (int i = 4; i < 9; ++i) EXPECT_EQ(a[i], b[i]) << i;
  const uint32_t ca = (uint32_t{a[9]} << 16) | (uint32_t{a[10]} << 8) | a[11];
  const uint32_t cb = (uint32_t{b[9]} << 16) | (uint32_t{b[10]} << 8) | b[11];
  // The counter starts at a random value, so the test compares neighbours only. The mask covers a
  // start at 0xFFFFFF, where the next value is 0.
  EXPECT_EQ((ca + 1) & 0xFFFFFF, cb);
}

TEST(XidTest, PrefixAndDistinctValues) {
  const std::string a = XID("x");
  const std::string b = XID("x");
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(a[0], 'x');
  for (char c : a.substr(1)) {
    EXPECT_NE(std::string_view("0123456789abcdefghijklmnopqrstuv").find(c),
              std::string_view::npos)
        << c;
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(XID("").size(), 20u);
}

TEST(XidTest, ConcurrentCallsNeverRepeat) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The inner block makes the jthreads join at its end, before the results are read. Each thread
    // appends only to its own vector, and the outer one is sized beforehand, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&got, t] {
        for (int i = 0; i < kPerThread; ++i) got[t].push_back(XID(""));
      });
    }
  }
  std::set<std::string> all;
  for (const auto& v : got) all.insert(v.begin(), v.end());
  // A set drops duplicates, so its size is 8000 only if no text occurred twice.
  EXPECT_EQ(all.size(), size_t{kThreads} * kPerThread);
}

}  // namespace
}  // namespace quorvane::uniqid
