/*
 * Checks histogram iteration, conversion and validation against small hand-computed cases, then
 * the decoder against bodies that fail at different stages and one that round-trips.
 */
#include "src/protocol/prometheus/remote_write.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <cmath>
#include <utility>
#include <vector>

namespace quorvane::protocol::prometheus {
namespace {

std::vector<std::pair<double, double>> Buckets(const FloatHistogram& h) {
  std::vector<std::pair<double, double>> out;
  ForEachBucket(h, [&](double upper, double count) {
    out.emplace_back(upper, count);
  });
  return out;
}

TEST(NativeHistogramTest, AllBucketsFromTheLowest) {
  FloatHistogram h;
  h.schema = 1;
  h.zero_threshold = 0.001;
  h.zero_count = 2;
  h.count = 12;
  // Indexes 0 and 1 hold 1 and 4; index 1 lies further from zero, so its count of 4 is expected
  // first.
  h.negative_spans = {{0, 2}};
  h.negative = {1, 4};
  // The second offset is a gap from index 0, which puts the two buckets at indexes -1 and 1.
  h.positive_spans = {{-1, 1}, {1, 1}};
  h.positive = {3, 2};
  ASSERT_TRUE(Validate(h).ok());
  const std::vector<std::pair<double, double>> want = {
      {-1, 4}, {-std::sqrt(0.5), 1}, {0.001, 2},
      {std::sqrt(0.5), 3},  {std::sqrt(2.0), 2}};
  const auto got = Buckets(h);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Bounds come out of floating-point powers and get a tolerance; counts pass through untouched
    // and must match exactly.
    EXPECT_DOUBLE_EQ(got[i].first, want[i].first) << i;
    EXPECT_EQ(got[i].second, want[i].second) << i;
  }
}

TEST(NativeHistogramTest, IntegerDeltasAndValidation) {
  ::prometheus::Histogram p;
  p.set_count_int(5);
  p.set_zero_count_int(0);
  auto* s = p.add_positive_spans();
  s->set_offset(0);
  s->set_length(2);
  p.add_positive_deltas(2);
  p.add_positive_deltas(1);
  FloatHistogram f = ToFloat(p);
  EXPECT_EQ(f.positive, (std::vector<double>{2, 3}));
  EXPECT_TRUE(Validate(f).ok());

  // Each copy starts from the valid histogram and breaks one rule, so a rejection points to that
  // rule.
  FloatHistogram mismatch = f;
  mismatch.positive.push_back(1);
  EXPECT_FALSE(Validate(mismatch).ok());
  FloatHistogram negative = f;
  negative.positive[0] = -1;
  EXPECT_FALSE(Validate(negative).ok());
  FloatHistogram backwards = f;
  // The lengths still add up to the two counts, leaving the negative offset as the sole reason to
  // fail.
  backwards.positive_spans = {{0, 1}, {-1, 1}};
  EXPECT_FALSE(Validate(backwards).ok());
  FloatHistogram schema = f;
  schema.schema = 9;
  EXPECT_FALSE(Validate(schema).ok());
}

TEST(DecodeRemoteWriteTest, Errors) {
  // The length header never ends within the bytes a snappy length may take, so this fails before
  // decompression.
  EXPECT_FALSE(DecodeRemoteWrite("\xff\xff\xff\xff\xff\xff").ok());
  std::string out;
  const std::string junk = "\x0a\x05\x0a";
  // The junk is compressed properly, so the failure comes from the protobuf parse.
  snappy::Compress(junk.data(), junk.size(), &out);
  EXPECT_FALSE(DecodeRemoteWrite(out).ok());
  ::prometheus::WriteRequest req;
  req.add_timeseries()->add_samples()->set_value(1);
  std::string raw;
  req.SerializeToString(&raw);
  snappy::Compress(raw.data(), raw.size(), &out);
  base::Result<::prometheus::WriteRequest> got = DecodeRemoteWrite(out);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->timeseries(0).samples(0).value(), 1);
}

}  // namespace
}  // namespace quorvane::protocol::prometheus
