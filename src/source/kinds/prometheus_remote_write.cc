/*
 * Turns a remote-write push into metric points. The push entry reads the request body, decodes it
 * series by series into points, and has the adapter make one batch of them for the caller's
 * output. Plain samples give a point each; a native histogram is flattened into count, sum and
 * running bucket totals. An error at any stage ends the push before anything is added to the
 * output.
 */
#include "src/source/kinds/prometheus_remote_write.h"

#include <cmath>
#include <string>
#include <utility>

#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/protocol/prometheus/remote_write.h"
#include "src/protocol/prometheus/text.h"
#include "src/source/adapter.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

namespace prom = protocol::prometheus;

// Appends one point. A null `le` leaves out the bound tag; the tags are copied because the points
// of a series share them.
void Add(std::vector<point::Point>& out, const std::string& name,
         const point::KVs& tags, const char* le, std::string bound,
         double value, int64_t ms) {
  point::KVs kvs = tags;
  if (le != nullptr) point::AddTag(kvs, le, std::move(bound));
  point::Add(kvs, "value", value);
  // Milliseconds times 1,000,000 give nanoseconds: 1700000000000 becomes 1700000000000000000.
  out.push_back(point::NewPoint(name, std::move(kvs),
                                {point::WithTimestamp(ms * 1000000)}));
}

}  // namespace

base::Result<std::vector<point::Point>> RemoteWritePoints(
    std::string_view body) {
  QV_ASSIGN_OR_RETURN(::prometheus::WriteRequest req,
                      prom::DecodeRemoteWrite(body));
  std::vector<point::Point> out;
  for (const ::prometheus::TimeSeries& ts : req.timeseries()) {
    // Kept as the name of a series that has no `__name__` label.
    std::string name = "prometheus";
    point::KVs tags;
    for (const ::prometheus::Label& l : ts.labels()) {
      if (l.name() == "__name__") {
        name = l.value();
      } else {
        point::AddTag(tags, l.name(), l.value());
      }
    }
    for (const ::prometheus::Histogram& h : ts.histograms()) {
      const prom::FloatHistogram f = prom::ToFloat(h);
      // One invalid histogram refuses the whole request, including the points already gathered
      // from earlier series.
      if (base::Error err = prom::Validate(f); !err.ok()) {
        return base::Error::Wrapf("native histogram", err);
      }
      Add(out, name + "_count", tags, nullptr, {}, f.count, f.timestamp_ms);
      Add(out, name + "_sum", tags, nullptr, {}, f.sum, f.timestamp_ms);
      const std::string bucket = name + "_bucket";
      // Bucket counts arrive one by one and leave as running totals: 2, 3 and 5 become 2, 5 and
      // 10.
      double total = 0;
      prom::ForEachBucket(f, [&](double upper, double count) {
        total += count;
        Add(out, bucket, tags, "le", prom::FormatBound(upper), total,
            f.timestamp_ms);
      });
      Add(out, bucket, tags, "le", "+Inf", f.count, f.timestamp_ms);
    }
    for (const ::prometheus::Sample& s : ts.samples()) {
      // Drops NaN and infinities; Prometheus marks a stale series with a NaN.
      if (!std::isfinite(s.value())) continue;
      Add(out, name, tags, nullptr, {}, s.value(), s.timestamp());
    }
  }
  return out;
}

PushResult RemoteWritePush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<std::vector<point::Point>> points = RemoteWritePoints(*body);
  if (!points.ok()) return PushResult{std::nullopt, points.error()};
  base::Result<std::optional<model::Batch>> batch =
      call.adapter.PointsBatch("metric", *points);
  if (!batch.ok()) return PushResult{std::nullopt, batch.error()};
  // An empty optional means there is no batch to hand over, and the push still succeeds.
  if (*batch) call.out.push_back(std::move(**batch));
  return PushResult{std::nullopt, base::Error()};
}

}  // namespace quorvane::source::kinds
