/*
 * Parses the whole text into metric families first, then flattens each sample into one or more
 * points that share its labels and time. A parse error therefore returns no points at all, not
 * even those of the families before it. Point order follows the order of families and samples in
 * the parse result.
 */
#include "src/source/prometheus.h"

#include <string>
#include <utility>

#include "src/base/clock.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/protocol/prometheus/text.h"

namespace quorvane::source {
namespace {

namespace prom = protocol::prometheus;

// Appends one point with the field "value". The tags are copied because a histogram or summary
// sample reuses them for each of its points; an empty extra_key means no additional tag.
void Emit(std::vector<point::Point>& out, std::string name,
          const point::KVs& tags, std::string_view extra_key,
          std::string extra, double value, int64_t ns) {
  // Room for the bound and the value up front: a plain copy has no spare
  // capacity, and growing it moves every tag.
  point::KVs kvs;
  kvs.reserve(tags.size() + 2);
  kvs.insert(kvs.end(), tags.begin(), tags.end());
  if (!extra_key.empty()) point::AddTag(kvs, std::string(extra_key), std::move(extra));
  point::Add(kvs, "value", value);
  out.push_back(point::NewPoint(std::move(name), std::move(kvs),
                                {point::WithTimestamp(ns)}));
}

}  // namespace

base::Result<std::vector<point::Point>> Prometheus(std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::vector<prom::Family> families, prom::ParseText(text));
  std::vector<point::Point> out;
  // An upper bound that avoids regrowth: a histogram sample with 3 buckets makes 2 + 3 = 5 points,
  // while a gauge is counted as 2 and makes 1.
  size_t total = 0;
  for (const prom::Family& f : families) {
    for (const prom::Sample& s : f.samples) {
      total += 2 + s.buckets.size() + s.quantiles.size();
    }
  }
  out.reserve(total);
  // One reading time for the whole exposition: a clock read per sample
  // costs more than building its point.
  const int64_t now = base::UnixNanos(base::SystemClock().WallNow());
  for (const prom::Family& f : families) {
    const bool summed = f.type == prom::MetricType::kHistogram ||
                        f.type == prom::MetricType::kSummary;
    // Derived names are built once per family instead of once per sample, and stay empty for types
    // that do not use them.
    const std::string sum_name = summed ? f.name + "_sum" : std::string();
    const std::string count_name = summed ? f.name + "_count" : std::string();
    const std::string bucket_name =
        f.type == prom::MetricType::kHistogram ? f.name + "_bucket"
                                               : std::string();
    for (const prom::Sample& s : f.samples) {
      point::KVs tags;
      tags.reserve(s.labels.size() + 2);
      for (const prom::Label& l : s.labels) point::AddTag(tags, l.name, l.value);
      // Milliseconds to nanoseconds: 1500 becomes 1500000000. Presence is tested, not the value,
      // so a stamp of 0 is kept.
      const int64_t ns = s.timestamp_ms ? *s.timestamp_ms * 1000000 : now;
      switch (f.type) {
        case prom::MetricType::kGauge:
        case prom::MetricType::kCounter:
        case prom::MetricType::kUntyped:
          Emit(out, f.name, tags, {}, {}, s.value, ns);
          break;
        case prom::MetricType::kHistogram:
          Emit(out, sum_name, tags, {}, {}, s.sum, ns);
          Emit(out, count_name, tags, {}, {}, s.count, ns);
          // Bucket counts are passed on cumulative, as in the exposition; no differences between
          // buckets are taken.
          for (const prom::Bucket& b : s.buckets) {
            Emit(out, bucket_name, tags, "le",
                 prom::FormatBound(b.upper_bound), b.cumulative_count, ns);
          }
          break;
        case prom::MetricType::kSummary:
          Emit(out, sum_name, tags, {}, {}, s.sum, ns);
          Emit(out, count_name, tags, {}, {}, s.count, ns);
          // Quantile points keep the bare family name, so only the tag tells them apart.
          for (const prom::Quantile& q : s.quantiles) {
            Emit(out, f.name, tags, "quantile", prom::FormatBound(q.quantile),
                 q.value, ns);
          }
          break;
      }
    }
  }
  return out;
}

}  // namespace quorvane::source
