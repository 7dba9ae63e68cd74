/*
 * Turns OTLP metrics into metric points by walking resources, scopes, metrics and data points. The
 * attributes of each level become a string map; the resource and scope maps are made once per
 * entry and reused for the data points below, and Tags merges them with the data point's own. The
 * kind of the metric then picks the value fields: NumberPoint for gauges and sums, HistogramPoints
 * for histograms, and fields added in place for the other two kinds. Points that carry a value are
 * finished by Build, which gives them the data point's time.
 */
#include "src/otlp/metrics.h"

#include <string_view>

#include "src/point/new_point.h"
#include "src/point/option.h"

namespace quorvane::otlp {
namespace {

constexpr std::string_view kMeasurement = "otel_service";

// The value fields carry the metric's description and unit.
struct FieldMeta {
  std::string desc;
  std::string unit;

  void Add(point::KVs& kvs, std::string key, point::Value v) const {
    point::Add(kvs, std::move(key), std::move(v),
               {point::WithKVDesc(desc), point::WithKVUnit(unit)});
  }
};

// Takes an int, so a number without a named constant, which an open proto3 enum can hold, falls to
// "unspecified" like the unset value.
std::string_view AggregationTemporalityName(int t) {
  switch (t) {
    case otlp_metrics::AGGREGATION_TEMPORALITY_DELTA:
      return "delta";
    case otlp_metrics::AGGREGATION_TEMPORALITY_CUMULATIVE:
      return "cumulative";
    default:
      return "unspecified";
  }
}

point::Point Build(point::KVs kvs, uint64_t t) {
  std::vector<point::Option> opts = point::DefaultMetricOptions();
  opts.push_back(point::WithTimestamp(static_cast<int64_t>(t)));
  return point::NewPoint(std::string(kMeasurement), std::move(kvs), opts);
}

// The tags every point of a data point starts from.
point::KVs Tags(const AttributeMap& resource, const AttributeMap& scope,
                const AttributeMap& dp, const std::string& unit) {
  // The maps go in by address. A temporary from PointMap lives until the end of the caller's full
  // expression, so its pointer is valid throughout this call. The unit is added even when empty,
  // so the tag is on each point.
  point::KVs kvs = MergeStringMapsAsTags({&resource, &scope, &dp});
  point::AddTag(kvs, "unit", unit);
  return kvs;
}

point::Point NumberPoint(const otlp_metrics::Metric& m,
                         const otlp_metrics::NumberDataPoint& dp,
                         point::KVs kvs, const FieldMeta& meta) {
  auto [value, ok] = NumberDataPointValue(&dp);
  if (!ok) {
    // No value: the point of the tags alone, stamped now.
    return point::NewPoint(std::string(kMeasurement), std::move(kvs),
                           point::DefaultMetricOptions());
  }
  // The metric's name is the key as it stands, dots included, unlike attribute keys, whose dots
  // become underscores: "http.server.duration" next to "http_method".
  meta.Add(kvs, m.name(), std::move(value));
  return Build(std::move(kvs), dp.time_unix_nano());
}

// min, max, count and sum of a histogram of either kind.
template <typename DP>
void SummaryFields(point::KVs& kvs, const std::string& key, const DP& dp,
                   const FieldMeta& meta) {
  // An absent min, max or sum is written as 0.0 rather than left out, so all four fields are on
  // the point whatever the sender filled in.
  meta.Add(kvs, key + "_min", dp.has_min() ? dp.min() : 0.0);
  meta.Add(kvs, key + "_max", dp.has_max() ? dp.max() : 0.0);
  // The braces fix the type as uint64_t and refuse a narrowing conversion, so the count is stored
  // as an unsigned value.
  meta.Add(kvs, key + "_count", uint64_t{dp.count()});
  meta.Add(kvs, key + "_sum", dp.has_sum() ? dp.sum() : 0.0);
}

void HistogramPoints(const otlp_metrics::Metric& m,
                     const otlp_metrics::HistogramDataPoint& dp,
                     const point::KVs& tags, const FieldMeta& meta,
                     std::vector<point::Point>* out) {
  // Each point takes its own copy of the tags, because Build consumes the set and "le" may appear
  // on bucket points only.
  point::KVs main = tags;
  SummaryFields(main, m.name(), dp, meta);
  out->push_back(Build(std::move(main), dp.time_unix_nano()));
  // One bucket would span the whole range and only repeat the count, and without bounds there is
  // nothing to put in "le". Either way the point above is the only one.
  if (dp.bucket_counts_size() <= 1 || dp.explicit_bounds_size() == 0) return;
  // OTLP counts each bucket by itself, while the points carry running totals. Bounds 1 and 5 with
  // counts 2, 3 and 4 give le=1: 2, le=5: 5 and le=+Inf: 9. The sum must therefore outlive the
  // loop body.
  uint64_t total = 0;
  for (int i = 0; i < dp.bucket_counts_size(); ++i) {
    total += dp.bucket_counts(i);
    point::KVs kvs = tags;
    meta.Add(kvs, m.name() + "_bucket", total);
    // There is one bucket more than there are bounds, so the last index has no bound to read and
    // is labelled "+Inf".
    point::AddTag(kvs, "le",
                  i < dp.explicit_bounds_size()
                      ? ShortestDecimal(dp.explicit_bounds(i))
                      : std::string("+Inf"));
    out->push_back(Build(std::move(kvs), dp.time_unix_nano()));
  }
}

template <typename DP>
AttributeMap PointMap(const DP& dp) {
  return AttributesToStringMap(dp.attributes(), nullptr, 0,
                               &ExcludedProcessKeys());
}

}  // namespace

std::pair<point::Value, bool> NumberDataPointValue(
    const otlp_metrics::NumberDataPoint* dp) {
  if (dp == nullptr) return {point::Value(), false};
  // The oneof case, not the value, decides: a data point set to 0 returns true, one with neither
  // member set returns false.
  switch (dp->value_case()) {
    case otlp_metrics::NumberDataPoint::kAsInt:
      return {point::Value(int64_t{dp->as_int()}), true};
    case otlp_metrics::NumberDataPoint::kAsDouble:
      return {point::Value(dp->as_double()), true};
    default:
      return {point::Value(), false};
  }
}

std::vector<point::Point> ParseResourceMetricsV2(
    const ResourceMetricsList& resources) {
  std::vector<point::Point> out;
  const KeySet* excluded = &ExcludedProcessKeys();
  for (const otlp_metrics::ResourceMetrics& rm : resources) {
    // Presence is what counts: a resource that is set but has no attributes passes.
    if (!rm.has_resource()) continue;
    const AttributeMap resource = AttributesToStringMap(
        rm.resource().attributes(), nullptr, 0, excluded);
    for (const otlp_metrics::ScopeMetrics& sm : rm.scope_metrics()) {
      // Declared inside the loop, so that one scope's attributes do not carry over to the next.
      AttributeMap scope;
      if (sm.has_scope()) {
        scope = AttributesToStringMap(sm.scope().attributes(), nullptr, 0,
                                      excluded);
        // Assigned after the attributes, so the scope's own name replaces an entry already stored
        // under this key.
        if (!sm.scope().name().empty()) scope["scope_name"] = sm.scope().name();
      }
      for (const otlp_metrics::Metric& m : sm.metrics()) {
        const FieldMeta meta{m.description(), m.unit()};
        switch (m.data_case()) {
          case otlp_metrics::Metric::kGauge:
            for (const auto& dp : m.gauge().data_points()) {
              out.push_back(NumberPoint(
                  m, dp, Tags(resource, scope, PointMap(dp), m.unit()), meta));
            }
            break;
          case otlp_metrics::Metric::kSum:
            // NumberPoint returns a point even for a data point without a value, so that one gets
            // the temporality tag too.
            for (const auto& dp : m.sum().data_points()) {
              point::Point p = NumberPoint(
                  m, dp, Tags(resource, scope, PointMap(dp), m.unit()), meta);
              // Set after the checker ran: it replaces an attribute of
              // the same name.
              point::SetTag(p.KVs(), "__temporality",
                            std::string(AggregationTemporalityName(
                                m.sum().aggregation_temporality())));
              out.push_back(std::move(p));
            }
            break;
          case otlp_metrics::Metric::kSummary:
            // Count and sum become the fields; the quantile values are not read.
            for (const auto& dp : m.summary().data_points()) {
              point::KVs kvs = Tags(resource, scope, PointMap(dp), m.unit());
              meta.Add(kvs, m.name() + "_count", uint64_t{dp.count()});
              meta.Add(kvs, m.name() + "_sum", dp.sum());
              out.push_back(Build(std::move(kvs), dp.time_unix_nano()));
            }
            break;
          case otlp_metrics::Metric::kHistogram:
            for (const auto& dp : m.histogram().data_points()) {
              HistogramPoints(m, dp,
                              Tags(resource, scope, PointMap(dp), m.unit()),
                              meta, &out);
            }
            break;
          case otlp_metrics::Metric::kExponentialHistogram:
            // One point per data point with the four summary fields; the exponential buckets are
            // not expanded into points of their own.
            for (const auto& dp : m.exponential_histogram().data_points()) {
              point::KVs kvs = Tags(resource, scope, PointMap(dp), m.unit());
              SummaryFields(kvs, m.name(), dp, meta);
              out.push_back(Build(std::move(kvs), dp.time_unix_nano()));
            }
            break;
          // A metric with no data set gives no points.
          default:
            break;
        }
      }
    }
  }
  return out;
}

}  // namespace quorvane::otlp
