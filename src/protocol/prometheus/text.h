#pragma once

// The Prometheus text exposition format (version 0.0.4) read into metric
// families, with metric and label names under the UTF-8 rules (a name
// outside the classic characters written in double quotes, the metric name
// then inside the braces). HELP and TYPE comments; a family's histogram
// (_bucket with "le", _sum, _count) and summary (quantile samples, _sum,
// _count) lines are gathered into one sample per label set; a name without
// a TYPE line forms an untyped family of its own.
//
// Errors read "text format parsing error in line N: <what>"; nothing is
// returned with one.
//
// Thread-safety: pure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace quorvane::protocol::prometheus {

enum class MetricType { kCounter, kGauge, kSummary, kUntyped, kHistogram };

struct Label {
  std::string name;
  std::string value;
};

struct Bucket {
  double upper_bound = 0;
  double cumulative_count = 0;
};

struct Quantile {
  double quantile = 0;
  double value = 0;
};

// One sample of a family: its labels (without "le" and "quantile"), the
// value of a counter, gauge or untyped family, or the sum, count and
// buckets or quantiles of a histogram or summary.
struct Sample {
  std::vector<Label> labels;
  double value = 0;
  std::optional<int64_t> timestamp_ms;
  double sum = 0;
  double count = 0;
  std::vector<Bucket> buckets;
  std::vector<Quantile> quantiles;
};

struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// The most input the parser takes; longer fails before reading.
inline constexpr size_t kMaxTextBytes = size_t{32} << 20;
// The most labels one sample line may carry.
inline constexpr size_t kMaxLabels = 1024;

// Families in the order of their first line.
base::Result<std::vector<Family>> ParseText(std::string_view text);

// A float as the exposition writes bounds and quantiles: the shortest
// text that reads back, in exponent form (two exponent digits at least)
// below 1e-4 and from 1e6 on; "+Inf", "-Inf", "NaN".
std::string FormatBound(double v);

}  // namespace quorvane::protocol::prometheus
