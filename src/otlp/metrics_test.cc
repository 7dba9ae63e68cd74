/*
 * Builds OTLP metric requests in memory and checks the points ParseResourceMetricsV2 makes of
 * them. Most tests fill the single metric of a OneMetric, convert the request and read the typed
 * fields and tags back. Between them they cover the skipped resource entry, bucket expansion and
 * when it is left out, number types, temporality, excluded attributes and a gauge without a value.
 */
#include "src/otlp/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"

namespace quorvane::otlp {
namespace {

using ::opentelemetry::proto::collector::metrics::v1::
    ExportMetricsServiceRequest;

void Attr(Attributes* attrs, const std::string& key, const std::string& v) {
  otlp_common::KeyValue* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(v);
}

// The pointers refer into req, so req must be declared first and the struct must not be copied
// while they are in use.
struct OneMetric {
  ExportMetricsServiceRequest req;
  otlp_metrics::ResourceMetrics* resource = req.add_resource_metrics();
  // The comma expression sets an empty resource before adding the metric. Without it the converter
  // would skip the whole entry and the tests would see no points.
  otlp_metrics::Metric* metric =
      (resource->mutable_resource(), resource->add_scope_metrics()->add_metrics());
};

TEST(ParseResourceMetricsV2, ResourceEntryWithoutResourceIsSkipped) {
  ExportMetricsServiceRequest req;
  // The gauge holds a real value, so only the missing resource can explain the empty result.
  req.add_resource_metrics()
      ->add_scope_metrics()
      ->add_metrics()
      ->mutable_gauge()
      ->add_data_points()
      ->set_as_int(1);
  EXPECT_TRUE(ParseResourceMetricsV2(req.resource_metrics()).empty());
}

TEST(ParseResourceMetricsV2, HistogramBuckets) {
  OneMetric m;
  m.metric->set_name("http.server.duration");
  m.metric->set_unit("ms");
  auto* dp = m.metric->mutable_histogram()->add_data_points();
  dp->set_time_unix_nano(77);
  dp->set_count(9);
  dp->set_sum(12.5);
  dp->add_explicit_bounds(1);
  dp->add_explicit_bounds(5);
  // Bounds 1 and 5 make three buckets: up to 1, up to 5, and the rest. With the summary point that
  // makes four points, and the running totals 2, 5 and 9 end at the data point's count.
  for (uint64_t c : {2, 3, 4}) dp->add_bucket_counts(c);
  Attr(dp->mutable_attributes(), "http.method", "GET");

  std::vector<point::Point> pts =
      ParseResourceMetricsV2(m.req.resource_metrics());
  ASSERT_EQ(pts.size(), 4u);
  EXPECT_EQ(pts[0].Name(), "otel_service");
  EXPECT_EQ(pts[0].GetU("http.server.duration_count"), 9u);
  EXPECT_EQ(pts[0].GetF("http.server.duration_sum"), 12.5);
  // min was not set on the data point; the field is still there, as 0.0.
  EXPECT_EQ(pts[0].GetF("http.server.duration_min"), 0.0);
  EXPECT_EQ(pts[0].GetTag("http_method"), "GET");
  EXPECT_EQ(pts[0].GetTag("unit"), "ms");
  const char* le[] = {"1", "5", "+Inf"};
  const uint64_t total[] = {2, 5, 9};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pts[i + 1].GetTag("le"), le[i]);
    EXPECT_EQ(pts[i + 1].GetU("http.server.duration_bucket"), total[i]);
    EXPECT_EQ(pts[i + 1].UnixNano(), 77);
  }
}

TEST(ParseResourceMetricsV2, HistogramWithoutBucketsIsOnePoint) {
  // Each row trips one half of the early return: with 0 bounds there are two counts but nothing to
  // label them with, with 1 bound there is only a single count.
  for (int bounds : {0, 1}) {
    SCOPED_TRACE(bounds);
    OneMetric m;
    auto* dp = m.metric->mutable_histogram()->add_data_points();
    dp->add_bucket_counts(bounds == 0 ? 1 : 4);
    if (bounds == 0) dp->add_bucket_counts(2);
    for (int i = 0; i < bounds; ++i) dp->add_explicit_bounds(1);
    EXPECT_EQ(ParseResourceMetricsV2(m.req.resource_metrics()).size(), 1u);
  }
}

TEST(ParseResourceMetricsV2, NumbersTemporalityAndExclusions) {
  OneMetric m;
  Attributes* res = m.resource->mutable_resource()->mutable_attributes();
  Attr(res, "process.command_line", "x");
  Attr(res, "telemetry.sdk.name", "y");
  // Attr writes strings only, so the integer is set by hand; it must come out as the tag text
  // "12". It also shows that not every process.* key is excluded.
  otlp_common::KeyValue* pid = res->Add();
  pid->set_key("process.pid");
  pid->mutable_value()->set_int_value(12);
  m.metric->set_name("requests");
  auto* sum = m.metric->mutable_sum();
  sum->set_aggregation_temporality(otlp_metrics::AGGREGATION_TEMPORALITY_DELTA);
  // One data point of each number type: the first must read back as an integer, the second as a
  // double, both under the metric's name.
  sum->add_data_points()->set_as_int(7);
  sum->add_data_points()->set_as_double(7.5);

  std::vector<point::Point> pts =
      ParseResourceMetricsV2(m.req.resource_metrics());
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].GetI("requests"), 7);
  EXPECT_EQ(pts[1].GetF("requests"), 7.5);
  EXPECT_EQ(pts[0].GetTag("__temporality"), "delta");
  EXPECT_EQ(pts[0].GetTag("process_pid"), "12");
  // Looked up with underscores, the spelling that kept attributes such as process_pid have.
  EXPECT_FALSE(pts[0].GetS("process_command_line").has_value());
  EXPECT_FALSE(pts[0].GetS("telemetry_sdk_name").has_value());
  // No unit still gives the tag.
  ASSERT_TRUE(pts[0].GetS("unit").has_value());
  EXPECT_EQ(*pts[0].GetS("unit"), "");
}

TEST(ParseResourceMetricsV2, GaugeWithoutValueCarriesNoTemporality) {
  OneMetric m;
  m.metric->set_name("g");
  // A time but no value: the point is still made, from its tags alone.
  m.metric->mutable_gauge()->add_data_points()->set_time_unix_nano(5);
  std::vector<point::Point> pts =
      ParseResourceMetricsV2(m.req.resource_metrics());
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_FALSE(pts[0].GetS("__temporality").has_value());
  EXPECT_FALSE(pts[0].GetI("g").has_value());
  // Stamped at conversion, not at the point's own time.
  EXPECT_NE(pts[0].UnixNano(), 5);
}

}  // namespace
}  // namespace quorvane::otlp
