/*
 * Checks that Gzip's output decodes to its input, does not depend on earlier calls and stays right
 * when eight threads call it at once. Two tests decode with Gunzip; the reuse test compares
 * compressed bytes.
 */
#include "src/transport/gzip.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "src/transport/testutil/gzip_test_util.h"

namespace quorvane::transport {
namespace {

using testutil::Gunzip;

TEST(GzipTest, RoundTrips) {
  std::string large;
  // The largest product, 199999 * 7919 = 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) large += std::to_string(i * 7919 % 1000003);
  struct Case {
    const char* label;
    std::string input;
  } cases[] = {
      {"empty", ""},
      {"short", "hello"},
      {"binary", std::string("\0\x01\xff\x80", 4)},
      {"larger than one output guess", large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::string> gz = Gzip(c.input);
    ASSERT_TRUE(gz.ok()) << gz.error().message();
    // Even empty input gives at least 10 header bytes and 8 trailer bytes.
    ASSERT_GE(gz->size(), 18u);  // header and trailer
    EXPECT_EQ(static_cast<unsigned char>((*gz)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*gz)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*gz), c.input);
  }
}

TEST(GzipTest, ReusedCompressorsStartClean) {
  // The second call reuses the first call's compressor; its output must
  // not depend on what that compressor saw before.
  base::Result<std::string> first = Gzip("abcabcabc");
  ASSERT_TRUE(Gzip(std::string(100000, 'z')).ok());
  base::Result<std::string> again = Gzip("abcabcabc");
  ASSERT_TRUE(first.ok() && again.ok());
  // Equal bytes are asked for, since decoding would miss leftover state that merely changed the
  // matches.
  EXPECT_EQ(*first, *again);
}

TEST(GzipTest, ConcurrentCalls) {
  constexpr int kThreads = 8;
  std::vector<std::string> results(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; `t`
    // is copied because the loop changes it.
    threads.emplace_back([t, &results] {
      const std::string input(10000 + t * 1000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) {
        base::Result<std::string> gz = Gzip(input);
        if (!gz.ok() || Gunzip(*gz) != input) {
          results[t] = "mismatch";
          return;
        }
      }
      results[t] = "ok";
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(results[t], "ok") << t;
}

}  // namespace
}  // namespace quorvane::transport
