/*
 * Receives StatsD text through the shared listener and turns it into metric points. Listen is
 * given StatsdRecord, which has StatsdPoints cut a record into lines and StatsdLine parse each
 * one, then hands the points to the adapter in one call. Nothing is kept between lines, so
 * counters, gauges and sets go out as they arrive and are not summed.
 */
#include "src/source/kinds/statsd.h"

#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/point/new_point.h"
#include "src/source/adapter.h"
#include "src/source/listen.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr base::ErrorSentinel ErrName{"StatsD 名称无效"};
constexpr base::ErrorSentinel ErrFormat{"StatsD 格式无效"};
constexpr base::ErrorSentinel ErrRate{"StatsD 采样率无效"};
constexpr base::ErrorSentinel ErrType{"StatsD 类型无效"};

// Keeps empty parts and returns at least one: `a||b` gives three parts, an empty text gives one
// empty part. The parts are views into `s` and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t i = s.find(sep);
    parts.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return parts;
    s.remove_prefix(i + 1);
  }
}

base::Result<point::Point> StatsdLine(std::string_view line) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Error(ErrName);
  const std::string_view name = line.substr(0, colon);
  const std::vector<std::string_view> parts =
      SplitAll(line.substr(colon + 1), '|');
  if (parts.size() < 2) return Error(ErrFormat);
  const std::string_view value_text = parts[0];
  const std::string_view type = parts[1];
  // Parsed here but checked further down for the numeric types alone, since the member of a set,
  // such as `user42`, need not be a number.
  const base::Result<double> value = base::ParseFloat(value_text);

  double rate = 1;
  point::KVs kvs;
  // Parts that start with neither '@' nor '#' are skipped, and a later rate replaces an earlier
  // one.
  for (size_t i = 2; i < parts.size(); ++i) {
    const std::string_view extra = parts[i];
    if (extra.starts_with('@')) {
      const base::Result<double> r = base::ParseFloat(extra.substr(1));
      // NaN is not above 0 and fails here as well.
      if (!r.ok() || !(*r > 0) || *r > 1) return Error(ErrRate);
      rate = *r;
    } else if (extra.starts_with('#')) {
      for (std::string_view item : SplitAll(extra.substr(1), ',')) {
        const size_t c = item.find(':');
        if (c == std::string_view::npos) {
          point::AddTag(kvs, std::string(item), "");
        } else {
          point::AddTag(kvs, std::string(item.substr(0, c)),
                        std::string(item.substr(c + 1)));
        }
      }
    }
  }

  double field = 0;
  if (type == "s") {
    point::Add(kvs, "set_value", point::Value(std::string(value_text)));
    point::AddTag(kvs, "metric_type", "set");
    field = 1;
  } else if (type == "c" || type == "g" || type == "ms" || type == "h" ||
             type == "d") {
    if (!value.ok()) return value.error();
    if (type == "c") {
      point::AddTag(kvs, "metric_type", "counter");
      // Scales a sampled count back up: `3|c|@0.1` gives 3 / 0.1 = 30.
      field = *value / rate;
    } else if (type == "g") {
      point::AddTag(kvs, "metric_type", "g");
      // A sign changes the tag and not the number: `-5` goes out as -5 marked incremental, for a
      // reader to apply to the earlier value.
      const bool incremental =
          value_text.starts_with('+') || value_text.starts_with('-');
      point::AddTag(kvs, "metric_kind", incremental ? "incremental" : "absolute");
      field = *value;
    } else {
      point::AddTag(kvs, "metric_type", std::string(type));
      // Timings and the like keep their measured value; the rate becomes a weight instead, so
      // `@0.1` gives 10.
      point::Add(kvs, "weight", point::Value(1 / rate));
      field = *value;
    }
  } else {
    return Error(ErrType);
  }
  point::Add(kvs, "value", point::Value(field));
  return point::NewPoint(std::string(name), std::move(kvs));
}

Error StatsdRecord(Adapter& adapter, const base::Context& ctx,
                   std::string_view record, const std::string&, bool) {
  QV_ASSIGN_OR_RETURN(std::vector<point::Point> points, StatsdPoints(record));
  return adapter.Points(ctx, "metric", points);
}

constexpr ListenSpec kStatsdListen{.record = StatsdRecord};

}  // namespace

base::Result<std::vector<point::Point>> StatsdPoints(std::string_view record) {
  std::vector<point::Point> points;
  for (std::string_view line : SplitAll(record, '\n')) {
    line = base::TrimSpace(line);
    if (line.empty()) continue;
    QV_ASSIGN_OR_RETURN(point::Point pt, StatsdLine(line));
    points.push_back(std::move(pt));
  }
  return points;
}

base::Error RunStatsd(Adapter& adapter, const base::Context& ctx) {
  return Listen(adapter, ctx, kStatsdListen);
}

}  // namespace quorvane::source::kinds
