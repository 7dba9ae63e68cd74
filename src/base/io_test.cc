/*
 * Checks bounded reading with a source that delivers small pieces, and the limit reader at exactly
 * its limit and one byte past it.
 */
#include "src/base/io.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::base {
namespace {

// Hands out at most `step` bytes per read, so readers must loop.
class Trickle final : public Reader {
 public:
  Trickle(std::string s, size_t step) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // At the end of the data `pos_` equals the size, so the piece is empty and the read returns 0.
    StringReader r(std::string_view(s_).substr(pos_, step_));
    Result<size_t> k = r.Read(buf, n);
    pos_ += *k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t pos_ = 0;
};

TEST(IoTest, ReadAtMostStopsAtTheBound) {
  const std::string data(100000, 'x');
  struct Case {
    const char* label;
    size_t max;
    size_t want;
  } cases[] = {
      {"below", 99999, 99999},
      {"exact", 100000, 100000},
      {"above", 100001, 100000},
      {"zero", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Trickle t(data, 777);
    // 128 reads of 777 bytes give 99456; the last read brings 544 more, or 543 when the bound is
    // 99999.
    Result<std::string> got = ReadAtMost(t, c.max);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->size(), c.want);
  }
}

TEST(IoTest, LimitedReaderFailsOnlyPastTheLimit) {
  const Error too_long = Error::New("too long");
  {
    StringReader s("abcdef");
    LimitedReader l(s, 6, too_long);
    Result<std::string> got = ReadAtMost(l, 100);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, "abcdef");
  }
  {
    StringReader s("abcdefg");
    LimitedReader l(s, 6, too_long);
    // After six bytes the limit is used up, and the next read probes one byte, finds "g" and
    // fails. With "abcdef" the probe meets the end instead.
    Result<std::string> got = ReadAtMost(l, 100);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "too long");
  }
}

}  // namespace
}  // namespace quorvane::base
