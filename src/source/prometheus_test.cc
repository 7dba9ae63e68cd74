/*
 * Runs exposition text, Pushgateway paths and snappy-packed remote-write requests through their
 * decoders and compares the points or error texts with literals. Points are checked by index, so
 * the order in which a decoder emits them is part of what is tested. The remote-write tests build
 * a protobuf request, pack it with Snappy and change the same request in place for the failing
 * case.
 */
#include "src/source/prometheus.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "prometheus/remote.pb.h"
#include "src/point/kvs.h"
#include "src/source/kinds/prometheus_pushgateway.h"
#include "src/source/kinds/prometheus_remote_write.h"

namespace quorvane::source {
namespace {

// Sample timestamps in the inputs are milliseconds, so a sample stamped 2 has to come out here as
// 2000000.
int64_t Ns(const point::Point& p) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             p.Time().time_since_epoch())
      .count();
}

TEST(PrometheusTest, HistogramSummaryAndBounds) {
  base::Result<std::vector<point::Point>> pts = Prometheus(
      "# TYPE h histogram\n"
      "h_bucket{le=\"0.1\"} 1 2\n"
      "h_bucket{le=\"1\"} 3 2\n"
      "h_bucket{le=\"+Inf\"} 7 2\n"
      "h_sum 5 2\n"
      "h_count 7 2\n"
      "# TYPE s summary\n"
      "s{quantile=\"0.99\"} 4\n"
      "s_sum 10\n"
      "s_count 3\n"
      "# TYPE b histogram\n"
      "b_bucket{le=\"1e6\"} 1\n"
      "b_bucket{le=\"100000\"} 1\n"
      );
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  // The text has ten sample lines but twelve points are expected: b, which has no _sum or _count
  // line, still takes two places (8 and 9) ahead of its buckets.
  ASSERT_EQ(pts->size(), 12u);
  const std::vector<point::Point>& p = *pts;
  // Sum and count come before the buckets, although the text lists them last.
  EXPECT_EQ(p[0].Name(), "h_sum");
  EXPECT_EQ(p[1].Name(), "h_count");
  EXPECT_EQ(p[2].Name(), "h_bucket");
  EXPECT_EQ(point::GetTag(p[2].KVs(), "le"), "0.1");
  EXPECT_EQ(point::GetTag(p[3].KVs(), "le"), "1");
  EXPECT_EQ(point::GetTag(p[4].KVs(), "le"), "+Inf");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Ns(p[i]), 2000000);
  EXPECT_EQ(p[7].Name(), "s");
  EXPECT_EQ(point::GetTag(p[7].KVs(), "quantile"), "0.99");
  // The bound is printed anew from its number: 1e6 becomes 1e+06 while 100000 stays as it is. The
  // buckets keep the order of the text and are not sorted by bound.
  EXPECT_EQ(point::GetTag(p[10].KVs(), "le"), "1e+06");
  EXPECT_EQ(point::GetTag(p[11].KVs(), "le"), "100000");
}

TEST(PrometheusTest, EdgeCases) {
  base::Result<std::vector<point::Point>> empty = Prometheus("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The label has the same key as the field that carries the sample. One entry survives, and it is
  // the tag.
  base::Result<std::vector<point::Point>> v = Prometheus("g{value=\"x\"} 2\n");
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->size(), 1u);
  EXPECT_EQ(point::GetTag((*v)[0].KVs(), "value"), "x");
  EXPECT_EQ((*v)[0].KVs().size(), 1u);
  // The line has no timestamp, yet the point must not be left at the epoch.
  EXPECT_GT(Ns((*v)[0]), 0);

  EXPECT_FALSE(Prometheus("bad line\n").ok());
  EXPECT_FALSE(Prometheus("# TYPE x foo\n").ok());
}

TEST(PushgatewayTest, Labels) {
  struct Case {
    const char* path;
    const char* want;  // "k=v;..." or the error
  };
  // A trailing slash is tolerated, a label without a value is not. The @base64 form lets a value
  // hold a slash, works with or without padding, and writes an empty value as "=". With a repeated
  // label the later value wins.
  const Case cases[] = {
      {"", ""},
      {"/metrics/job/a/", "job=a;"},
      {"metrics/job/a/instance", "Pushgateway 路径应为 metrics/job/<job>[/label/value]"},
      {"metrics", "Pushgateway 路径应为 metrics/job/<job>[/label/value]"},
      {"other/job/a", "Pushgateway 路径应为 metrics/job/<job>[/label/value]"},
      {"metrics/job@base64/=", "job=;"},
      {"metrics/job@base64/Zm9vL2Jhcg", "job=foo/bar;"},
      {"metrics/job@base64/Zm9vL2Jhcg==", "job=foo/bar;"},
      {"metrics/x/1/x/2", "x=2;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto labels = kinds::PushgatewayLabels(c.path);
    // Holds either the joined labels or the error text, so one comparison serves both outcomes.
    std::string got;
    if (labels.ok()) {
      for (const auto& [k, v] : *labels) got += k + "=" + v + ";";
    } else {
      got = labels.error().message();
    }
    EXPECT_EQ(got, c.want);
  }
}

std::string Snappy(const ::prometheus::WriteRequest& req) {
  std::string raw, out;
  req.SerializeToString(&raw);
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

TEST(RemoteWriteTest, SamplesAndNativeHistograms) {
  ::prometheus::WriteRequest req;
  ::prometheus::TimeSeries* ts = req.add_timeseries();
  auto* l = ts->add_labels();
  l->set_name("__name__");
  l->set_value("rq");
  l = ts->add_labels();
  l->set_name("job");
  l->set_value("j");
  ::prometheus::Histogram* h = ts->add_histograms();
  // With schema 0 the bounds are powers of two, and offset 1 with length 2 selects the buckets
  // ending at 2 and 4. The deltas 3 and 2 give bucket counts 3 and 5, hence the cumulative values
  // 3 and 8 below.
  h->set_count_int(8);
  h->set_sum(20);
  h->set_schema(0);
  h->set_timestamp(5);
  auto* span = h->add_positive_spans();
  span->set_offset(1);
  span->set_length(2);
  h->add_positive_deltas(3);
  h->add_positive_deltas(2);
  auto* s = ts->add_samples();
  s->set_value(1.5);
  s->set_timestamp(7);
  s = ts->add_samples();
  // A NaN sample yields no point; otherwise there would be eight.
  s->set_value(std::numeric_limits<double>::quiet_NaN());
  ::prometheus::TimeSeries* bare = req.add_timeseries();
  // A series without labels has no name to use, and its point is called "prometheus".
  bare->add_samples()->set_value(2);

  base::Result<std::vector<point::Point>> pts =
      kinds::RemoteWritePoints(Snappy(req));
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  ASSERT_EQ(pts->size(), 7u);
  const std::vector<point::Point>& p = *pts;
  EXPECT_EQ(p[0].Name(), "rq_count");
  EXPECT_EQ(p[1].Name(), "rq_sum");
  EXPECT_EQ(p[2].Name(), "rq_bucket");
  EXPECT_EQ(point::GetTag(p[2].KVs(), "le"), "2");
  EXPECT_EQ(point::GetTag(p[3].KVs(), "le"), "4");
  EXPECT_EQ(point::GetTag(p[4].KVs(), "le"), "+Inf");
  EXPECT_EQ(point::GetTag(p[4].KVs(), "job"), "j");
  EXPECT_EQ(Ns(p[2]), 5000000);
  const double want[] = {8, 20, 3, 8, 8, 1.5, 2};
  for (size_t i = 0; i < p.size(); ++i) {
    const point::Field* f = point::Get(p[i].KVs(), "value");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::get<double>(point::Raw(*f)), want[i]) << i;
  }
  EXPECT_EQ(Ns(p[5]), 7000000);
  EXPECT_EQ(p[6].Name(), "prometheus");

  // h and span still point into req. The span grows to 3 to match the three deltas, whose running
  // counts are now 3, 5 and -5.
  h->add_positive_deltas(-10);
  span->set_length(3);
  EXPECT_TRUE(kinds::RemoteWritePoints(Snappy(req))
                  .error()
                  .message()
                  .starts_with("native histogram: "));
}

TEST(RemoteWriteTest, DeclaredLengthCheckedBeforeDecoding) {
  // A varint header of 32 MiB + 1 and nothing behind it.
  uint32_t n = (32u << 20) + 1;
  std::string body;
  // Low seven bits first, with the high bit set while more follow: 33554433 becomes 81 80 80 10 in
  // hex.
  while (n >= 0x80) {
    body.push_back(static_cast<char>(n | 0x80));
    n >>= 7;
  }
  body.push_back(static_cast<char>(n));
  EXPECT_EQ(kinds::RemoteWritePoints(body).error().message(),
            "remote write 数据过大");
}

}  // namespace
}  // namespace quorvane::source
