/*
 * Serves Vector's gRPC service and turns the pushed events into points. PushEvents checks the
 * token, converts the whole request, groups the points by category and then hands each group to
 * the adapter. Logs and traces are written as JSON and go through the pipeline's decoder, while
 * metrics are built directly by VectorMetric, with a MetricPoints holding the name, tags and time
 * that their points share. An event that fails to convert refuses the request before any point is
 * handed over.
 */
#include "src/source/kinds/vector.h"

#include <google/protobuf/util/json_util.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "event.pb.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/timefmt.h"
#include "src/pipeline/decode.h"
#include "src/point/new_point.h"
#include "src/point/point.h"
#include "src/protocol/vector/service.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/grpc_server.h"
#include "src/timeutil/layout.h"
#include "src/timeutil/zone.h"
#include "vector.pb.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;
using ValueMap = google::protobuf::Map<std::string, ::event::Value>;

// These texts reach the sender: PushEvents returns the message of a failed conversion with
// INVALID_ARGUMENT.
constexpr base::ErrorSentinel ErrEventKind{"Vector event 类型无效"};
constexpr base::ErrorSentinel ErrHistogramLengths{
    "Vector histogram bucket/count 长度不一致"};
constexpr base::ErrorSentinel ErrSummaryLengths{
    "Vector summary quantile/value 长度不一致"};
constexpr base::ErrorSentinel ErrSketchKind{"Vector sketch 类型无效"};
constexpr base::ErrorSentinel ErrNoValue{"Vector 指标缺少数值"};

// The nanosecond part counts forward even before 1970: -1 seconds and 500000000 nanos give
// -500000000. An int64 of nanoseconds spans roughly the years 1677 to 2262.
int64_t UnixNanos(const google::protobuf::Timestamp& ts) {
  return ts.seconds() * 1'000'000'000 + ts.nanos();
}

// Declared ahead because WriteMap and WriteValue call each other for nested values.
void WriteValue(base::JsonWriter& w, const ::event::Value& v);

// Names in ascending byte order, whatever order the map keeps.
void WriteMap(base::JsonWriter& w, const ValueMap& fields) {
  // Pointers spare copying the names; they stay valid because the map is not changed while they
  // are in use. Sorting makes equal maps give equal JSON, as protobuf leaves the iteration order
  // undefined.
  std::vector<const std::string*> names;
  names.reserve(fields.size());
  for (const auto& [name, value] : fields) names.push_back(&name);
  std::sort(names.begin(), names.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  w.BeginObject();
  for (const std::string* name : names) {
    w.Key(*name);
    WriteValue(w, fields.at(*name));
  }
  w.EndObject();
}

// Writes one value as JSON, recursing through maps and arrays. Timestamps become RFC 3339 text,
// and a null, an unset value or a kind not listed here is written as null, so an array keeps its
// length and a map its names.
void WriteValue(base::JsonWriter& w, const ::event::Value& v) {
  switch (v.kind_case()) {
    case ::event::Value::kRawBytes:
      w.String(v.raw_bytes());
      break;
    case ::event::Value::kTimestamp:
      w.String(base::FormatRFC3339Nano(UnixNanos(v.timestamp())));
      break;
    case ::event::Value::kInteger:
      w.Int(v.integer());
      break;
    case ::event::Value::kFloat:
      w.Double(v.float_());
      break;
    case ::event::Value::kBoolean:
      w.Bool(v.boolean());
      break;
    case ::event::Value::kMap:
      WriteMap(w, v.map().fields());
      break;
    case ::event::Value::kArray:
      w.BeginArray();
      for (const ::event::Value& item : v.array().items()) WriteValue(w, item);
      w.EndArray();
      break;
    default:
      w.Null();
  }
}

// The text a "timestamp" member converts to, when it is a text.
std::optional<std::string> TextOf(const ::event::Value& v) {
  if (v.kind_case() == ::event::Value::kRawBytes) return v.raw_bytes();
  if (v.kind_case() == ::event::Value::kTimestamp) {
    return base::FormatRFC3339Nano(UnixNanos(v.timestamp()));
  }
  return std::nullopt;
}

// The fields as one JSON record through the pipeline's decoder, stamped
// with their "timestamp" when it reads as a date and time.
base::Result<std::vector<point::Point>> Log(const ValueMap& fields,
                                            std::string_view measurement) {
  base::JsonWriter w;
  WriteMap(w, fields);
  model::Batch batch;
  batch.format = "json";
  // The writer's errors are collected here, after the whole map has been written, and end the
  // conversion.
  QV_ASSIGN_OR_RETURN(batch.data, w.Finish());
  QV_ASSIGN_OR_RETURN(std::vector<point::Point> points,
                      pipeline::Decode(measurement, batch));
  // The member is also part of the JSON given to the decoder; this step just sets the time. When
  // it is absent, neither bytes nor a timestamp, or does not parse, the points keep the time they
  // came with from the decoder.
  if (auto it = fields.find("timestamp"); it != fields.end()) {
    if (std::optional<std::string> text = TextOf(it->second)) {
      timeutil::Time t;
      if (timeutil::TryParseInLocation(timeutil::kLayoutRFC3339, *text,
                                       timeutil::Zone::UTC(), &t)) {
        for (point::Point& p : points) {
          p.SetTime(point::SysTime(std::chrono::nanoseconds(t.UnixNano())));
        }
      }
    }
  }
  return points;
}

// The points of one metric, all at one time under one set of tags.
class MetricPoints {
 public:
  // Gathers once what the metric's points share. A namespace is put before the name with an
  // underscore, so `host` and `cpu` give `host_cpu`; without one the name stands alone.
  explicit MetricPoints(const ::event::Metric& m) {
    name_ = m.namespace_().empty() ? m.name() : m.namespace_() + "_" + m.name();
    // A kind number that the schema does not know is kept as its digits, because Kind_Name has no
    // name to give for it.
    point::AddTag(tags_, "metric_kind",
                  ::event::Metric::Kind_IsValid(m.kind())
                      ? ::event::Metric::Kind_Name(m.kind())
                      : std::to_string(static_cast<int>(m.kind())));
    for (const auto& [k, v] : m.tags_v1()) point::AddTag(tags_, k, v);
    for (const auto& [k, values] : m.tags_v2()) {
      // A tag here can hold several values, which are joined by commas. One without text still
      // takes its place: `a`, none, `b` becomes `a,,b`.
      std::string joined;
      for (int i = 0; i < values.values_size(); ++i) {
        if (i > 0) joined += ',';
        if (values.values(i).has_value()) joined += values.values(i).value();
      }
      point::SetTag(tags_, k, std::move(joined));
    }
    // The clock is read once for a metric without a time stamp, so that its buckets or quantiles
    // do not end up at different times.
    time_ =
        m.has_timestamp()
            ? point::SysTime(std::chrono::nanoseconds(UnixNanos(m.timestamp())))
            : std::chrono::time_point_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now());
  }

  // One point of `fields`, then the metric's tags, then `extra` (a tag of
  // the metric's own wins over it).
  void Add(std::string_view suffix,
           std::initializer_list<std::pair<std::string, point::Value>> fields,
           std::string_view extra_tag = {}, double extra_value = 0) {
    point::KVs kvs;
    for (const auto& [k, v] : fields) kvs.push_back(point::NewKV(k, v));
    for (const point::Field& t : tags_) kvs.push_back(t);
    // An empty name means no extra tag. The number is turned into text because it is stored as a
    // tag, not as a field.
    if (!extra_tag.empty()) {
      point::AddTag(kvs, std::string(extra_tag),
                    base::FormatFloatV(extra_value));
    }
    out_.push_back(point::NewPoint(name_ + std::string(suffix), std::move(kvs),
                                   {point::WithTime(time_)}));
  }

  // Moves the points out, so it belongs after the last Add.
  std::vector<point::Point> Take() { return std::move(out_); }

 private:
  std::string name_;
  point::KVs tags_;
  point::SysTime time_;
  std::vector<point::Point> out_;
};

// Answers the calls of one gRPC service. The adapter is held by reference and must outlive the
// server, while the context is the server's own copy.
class VectorServer final : public protocol::vector::UnimplementedVectorServer {
 public:
  VectorServer(Adapter& adapter, base::Context ctx)
      : adapter_(adapter), ctx_(std::move(ctx)) {}

  // The answer rests on the token check alone, and the response message is left at its defaults.
  grpc::Status HealthCheck(grpc::ServerContext* call,
                           const ::vector::HealthCheckRequest*,
                           ::vector::HealthCheckResponse*) override {
    return CheckToken(adapter_.flow.source.config, *call);
  }

  grpc::Status PushEvents(grpc::ServerContext* call,
                          const ::vector::PushEventsRequest* req,
                          ::vector::PushEventsResponse*) override {
    grpc::Status status = CheckToken(adapter_.flow.source.config, *call);
    if (!status.ok()) return status;
    // The keys may be views because Category returns string literals, which live as long as the
    // program.
    std::map<std::string_view, std::vector<point::Point>> by_category;
    for (const ::event::EventWrapper& wrapper : req->events()) {
      // Converting everything before the first emit lets one bad event refuse the request with
      // nothing handed over.
      base::Result<std::vector<point::Point>> points = Convert(wrapper);
      if (!points.ok()) {
        return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                            points.error().message());
      }
      std::vector<point::Point>& into = by_category[Category(wrapper)];
      for (point::Point& p : *points) into.push_back(std::move(p));
    }
    // Groups leave in key order, "logging", "metric", "tracing", whatever the order of the events;
    // within a group the request's order is kept. A failure ends the loop, with the groups before
    // it already handed over.
    for (const auto& [category, points] : by_category) {
      // A group can be empty, for example when its one metric is a distribution without samples.
      if (points.empty()) continue;
      const Error err = adapter_.Points(ctx_, category, points);
      if (!err.ok()) return AcceptError(err);
    }
    return grpc::Status::OK;
  }

 private:
  // An event with no kind would count as logging, but Convert has refused it before this is asked.
  static std::string_view Category(const ::event::EventWrapper& e) {
    if (e.has_metric()) return "metric";
    if (e.has_trace()) return "tracing";
    return "logging";
  }

  static base::Result<std::vector<point::Point>> Convert(
      const ::event::EventWrapper& e) {
    switch (e.event_case()) {
      case ::event::EventWrapper::kMetric:
        return VectorMetric(e.metric());
      case ::event::EventWrapper::kTrace:
        return Log(e.trace().fields(), "vector_trace");
      case ::event::EventWrapper::kLog: {
        const ::event::Log& log = e.log();
        // A log may carry its content in `value` or in `fields`. The fields are used when the
        // value is missing, null or unset.
        if (!log.has_value() ||
            log.value().kind_case() == ::event::Value::kNull ||
            log.value().kind_case() == ::event::Value::KIND_NOT_SET) {
          return Log(log.fields(), "vector");
        }
        if (log.value().kind_case() == ::event::Value::kMap) {
          return Log(log.value().map().fields(), "vector");
        }
        // A value that is not a map has no names of its own, so it is wrapped to form a record:
        // the text `hello` becomes {"message":"hello"}.
        ValueMap message;
        message["message"] = log.value();
        return Log(message, "vector");
      }
      default:
        return Error(ErrEventKind);
    }
  }

  Adapter& adapter_;
  const base::Context ctx_;
};

}  // namespace

// Chooses the points by the kind of value. Histograms and summaries give one point with count and
// sum, then one for each bucket or quantile. On an error the points built so far are dropped along
// with `out`.
base::Result<std::vector<point::Point>> VectorMetric(const ::event::Metric& m) {
  MetricPoints out(m);
  using V = point::Value;
  switch (m.value_case()) {
    case ::event::Metric::kCounter:
      out.Add("", {{"value", V(m.counter().value())}});
      break;
    case ::event::Metric::kGauge:
      out.Add("", {{"value", V(m.gauge().value())}});
      break;
    case ::event::Metric::kSet: {
      // The members go into one field as a JSON array text: `a` and `b` give count 2 and values
      // ["a","b"].
      base::JsonWriter w;
      w.BeginArray();
      for (const std::string& v : m.set().values()) w.String(v);
      w.EndArray();
      QV_ASSIGN_OR_RETURN(std::string values, w.Finish());
      out.Add("", {{"count", V(int64_t{m.set().values_size()})},
                   {"values", V(std::move(values))}});
      break;
    }
    case ::event::Metric::kDistribution1: {
      const ::event::Distribution1& d = m.distribution1();
      for (int i = 0; i < d.values_size(); ++i) {
        // Rates are matched to values by position, and a value past the end of the rates weighs 1:
        // values 5 and 7 with the single rate 3 get weights 3 and 1.
        const uint64_t weight =
            i < d.sample_rates_size() ? d.sample_rates(i) : 1;
        out.Add("", {{"value", V(d.values(i))}, {"weight", V(weight)}});
      }
      break;
    }
    case ::event::Metric::kDistribution2:
      // Value and rate come paired in each sample here, so there is no missing rate to fill in.
      for (const ::event::DistributionSample& s : m.distribution2().samples()) {
        out.Add("",
                {{"value", V(s.value())}, {"weight", V(uint64_t{s.rate()})}});
      }
      break;
    case ::event::Metric::kAggregatedHistogram1: {
      const ::event::AggregatedHistogram1& h = m.aggregated_histogram1();
      // Bounds and counts are parallel lists, and the loop below indexes both by the bounds' size,
      // so unequal lengths must be refused first.
      if (h.buckets_size() != h.counts_size())
        return Error(ErrHistogramLengths);
      out.Add("", {{"count", V(uint32_t{h.count()})}, {"sum", V(h.sum())}});
      // Counts are passed on as received, without a running sum: bounds 1 and 5 with counts 2 and
      // 3 give value 2 at `le` 1 and value 3 at `le` 5.
      for (int i = 0; i < h.buckets_size(); ++i) {
        out.Add("_bucket", {{"value", V(uint32_t{h.counts(i)})}}, "le",
                h.buckets(i));
      }
      break;
    }
    case ::event::Metric::kAggregatedHistogram2: {
      const ::event::AggregatedHistogram2& h = m.aggregated_histogram2();
      out.Add("", {{"count", V(uint32_t{h.count()})}, {"sum", V(h.sum())}});
      for (const ::event::HistogramBucket& b : h.buckets()) {
        out.Add("_bucket", {{"value", V(uint32_t{b.count()})}}, "le",
                b.upper_limit());
      }
      break;
    }
    case ::event::Metric::kAggregatedHistogram3: {
      const ::event::AggregatedHistogram3& h = m.aggregated_histogram3();
      // Counts are 64 bits wide in this form and 32 in the two above. The braces reject a
      // narrowing conversion at compile time should a field's type change.
      out.Add("", {{"count", V(uint64_t{h.count()})}, {"sum", V(h.sum())}});
      for (const ::event::HistogramBucket3& b : h.buckets()) {
        out.Add("_bucket", {{"value", V(uint64_t{b.count()})}}, "le",
                b.upper_limit());
      }
      break;
    }
    case ::event::Metric::kAggregatedSummary1: {
      const ::event::AggregatedSummary1& s = m.aggregated_summary1();
      // As with the first histogram form, the lists are read by one index and must be equally
      // long.
      if (s.quantiles_size() != s.values_size())
        return Error(ErrSummaryLengths);
      out.Add("", {{"count", V(uint32_t{s.count()})}, {"sum", V(s.sum())}});
      for (int i = 0; i < s.quantiles_size(); ++i) {
        // Quantile points keep the metric's plain name, unlike the `_bucket` points of a
        // histogram; the "quantile" tag tells them from the count and sum point.
        out.Add("", {{"value", V(s.values(i))}}, "quantile", s.quantiles(i));
      }
      break;
    }
    case ::event::Metric::kAggregatedSummary2: {
      const ::event::AggregatedSummary2& s = m.aggregated_summary2();
      out.Add("", {{"count", V(uint32_t{s.count()})}, {"sum", V(s.sum())}});
      for (const ::event::SummaryQuantile& q : s.quantiles()) {
        out.Add("", {{"value", V(q.value())}}, "quantile", q.quantile());
      }
      break;
    }
    case ::event::Metric::kAggregatedSummary3: {
      const ::event::AggregatedSummary3& s = m.aggregated_summary3();
      out.Add("", {{"count", V(uint64_t{s.count()})}, {"sum", V(s.sum())}});
      for (const ::event::SummaryQuantile& q : s.quantiles()) {
        out.Add("", {{"value", V(q.value())}}, "quantile", q.quantile());
      }
      break;
    }
    case ::event::Metric::kSketch: {
      if (!m.sketch().has_agent_dd_sketch()) return Error(ErrSketchKind);
      const ::event::Sketch::AgentDDSketch& k = m.sketch().agent_dd_sketch();
      std::string json;
      // The whole sketch is kept as JSON text beside the plain numbers, so that what those five do
      // not carry is still in the point.
      if (!google::protobuf::util::MessageToJsonString(m.sketch(), &json)
               .ok()) {
        return Error(ErrSketchKind);
      }
      out.Add("", {{"count", V(uint32_t{k.count()})},
                   {"sum", V(k.sum())},
                   {"min", V(k.min())},
                   {"max", V(k.max())},
                   {"avg", V(k.avg())},
                   {"sketch", V(std::move(json))}});
      break;
    }
    // Reached when the metric has no value set or one of a kind not handled above.
    default:
      return Error(ErrNoValue);
  }
  return out.Take();
}

// Hands GrpcServer the configured address and a function that builds the service. The VectorServer
// gets the adapter and context passed to that function, not the `ctx` of this call.
Error VectorRun(Adapter& adapter, const base::Context& ctx) {
  return GrpcServer(
      adapter, ctx, TextValue(adapter.flow.source.config, "address"),
      [](Adapter& a, const base::Context& call_ctx) {
        std::vector<std::unique_ptr<grpc::Service>> services;
        services.push_back(std::make_unique<VectorServer>(a, call_ctx));
        return services;
      });
}

}  // namespace quorvane::source::kinds
