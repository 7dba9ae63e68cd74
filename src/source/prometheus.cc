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

void Emit(std::vector<point::Point>& out, std::string name,
          const point::KVs& tags, std::string_view extra_key,
          std::string extra, double value, int64_t ns) {
  point::KVs kvs = tags;
  if (!extra_key.empty()) point::AddTag(kvs, std::string(extra_key), std::move(extra));
  point::Add(kvs, "value", value);
  out.push_back(point::NewPoint(std::move(name), std::move(kvs),
                                {point::WithTimestamp(ns)}));
}

}  // namespace

base::Result<std::vector<point::Point>> Prometheus(std::string_view text) {
  QV_ASSIGN_OR_RETURN(std::vector<prom::Family> families, prom::ParseText(text));
  std::vector<point::Point> out;
  for (const prom::Family& f : families) {
    for (const prom::Sample& s : f.samples) {
      point::KVs tags;
      tags.reserve(s.labels.size() + 2);
      for (const prom::Label& l : s.labels) point::AddTag(tags, l.name, l.value);
      const int64_t ns =
          s.timestamp_ms ? *s.timestamp_ms * 1000000
                         : base::UnixNanos(base::SystemClock().WallNow());
      switch (f.type) {
        case prom::MetricType::kGauge:
        case prom::MetricType::kCounter:
        case prom::MetricType::kUntyped:
          Emit(out, f.name, tags, {}, {}, s.value, ns);
          break;
        case prom::MetricType::kHistogram:
          Emit(out, f.name + "_sum", tags, {}, {}, s.sum, ns);
          Emit(out, f.name + "_count", tags, {}, {}, s.count, ns);
          for (const prom::Bucket& b : s.buckets) {
            Emit(out, f.name + "_bucket", tags, "le",
                 prom::FormatBound(b.upper_bound), b.cumulative_count, ns);
          }
          break;
        case prom::MetricType::kSummary:
          Emit(out, f.name + "_sum", tags, {}, {}, s.sum, ns);
          Emit(out, f.name + "_count", tags, {}, {}, s.count, ns);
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
