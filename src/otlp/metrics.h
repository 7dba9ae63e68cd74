#pragma once

// OTLP metrics to metric points: one point per data point under the
// measurement "otel_service", its value field named after the metric,
// every attribute a tag; histograms add one point per bucket.
//
// Thread-safety: pure functions; any number of callers at once.

#include <string>
#include <utility>
#include <vector>

#include "opentelemetry/proto/metrics/v1/metrics.pb.h"
#include "src/otlp/attributes.h"
#include "src/point/point.h"

namespace quorvane::otlp {

namespace otlp_metrics = ::opentelemetry::proto::metrics::v1;
using ResourceMetricsList =
    ::google::protobuf::RepeatedPtrField<otlp_metrics::ResourceMetrics>;

// The points of every data point, in input order; a resource entry without
// its resource is skipped whole.
std::vector<point::Point> ParseResourceMetricsV2(
    const ResourceMetricsList& resources);

// int64 for as_int, double for as_double; false for neither.
std::pair<point::Value, bool> NumberDataPointValue(
    const otlp_metrics::NumberDataPoint* dp);

}  // namespace quorvane::otlp
