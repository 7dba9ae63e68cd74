/*
 * Builds OTLP export requests from points and reads the rejected counts out of the answers.
 * Request checks the timestamps first, then hands the points to the builder of the category, which
 * opens one resource entry per point, fills it from the tags and adds the metrics, log record or
 * span below it. The builders write into a message that Request owns, so when one refuses partway
 * the half-filled message goes away with the error. Encode is Request followed by binary
 * serialization, and the two Rejected overloads deal with the answer, one decoding the body and
 * the other reading the count.
 */
#include "src/otlp/encode.h"

#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/base/error.h"
#include "src/base/hex.h"
#include "src/point/kvs.h"
#include "src/point/text.h"

namespace quorvane::otlp {
namespace {

namespace common = opentelemetry::proto::common::v1;
namespace resource = opentelemetry::proto::resource::v1;
namespace metrics = opentelemetry::proto::metrics::v1;
namespace logs = opentelemetry::proto::logs::v1;
namespace trace = opentelemetry::proto::trace::v1;
namespace collector_metrics = opentelemetry::proto::collector::metrics::v1;
namespace collector_logs = opentelemetry::proto::collector::logs::v1;
namespace collector_trace = opentelemetry::proto::collector::trace::v1;

constexpr std::string_view kScopeName = "quorvane";

// The kind held by the variant picks the OTLP member, so an int64 3 stays an integer and does not
// become a double or text. An unsigned value goes out as decimal text even when it would fit an
// int64.
void SetValue(const point::Value& v, common::AnyValue* out) {
  const point::ValueVariant& x = v.variant();
  if (const auto* i = std::get_if<int64_t>(&x)) {
    out->set_int_value(*i);
  } else if (const auto* b = std::get_if<point::Bytes>(&x)) {
    out->set_bytes_value(b->data);
  } else if (const auto* f = std::get_if<bool>(&x)) {
    out->set_bool_value(*f);
  } else if (const auto* d = std::get_if<double>(&x)) {
    out->set_double_value(*d);
  } else if (const auto* s = std::get_if<std::string>(&x)) {
    out->set_string_value(*s);
  } else {
    // Unsigned integers, lists and dicts have no exact OTLP form here.
    out->set_string_value(point::ValueText(v));
  }
}

// Appends without looking for an entry that already has the key.
void AddAttribute(std::string_view key, const point::Value& v,
                  google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  common::KeyValue* kv = out->Add();
  kv->set_key(std::string(key));
  SetValue(v, kv->mutable_value());
}

// Tags come first, through a map that sorts them by key and keeps the last value of a repeated
// tag; fields follow in the point's own order. With the tags b=1, a=2, b=3 and the field n, the
// result is a=2, b=3, n.
void AddAttributes(const point::Point& pt, bool with_fields,
                   google::protobuf::RepeatedPtrField<common::KeyValue>* out) {
  std::map<std::string_view, std::string_view> tags;
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag) tags[f.key] = point::TagText(f);
  }
  for (const auto& [key, value] : tags) {
    common::KeyValue* kv = out->Add();
    kv->set_key(std::string(key));
    kv->mutable_value()->set_string_value(std::string(value));
  }
  // Metrics stop here, because their numeric fields become metrics of their own rather than
  // attributes.
  if (!with_fields) return;
  for (const point::Field& f : pt.KVs()) {
    if (!f.is_tag) AddAttribute(f.key, point::Raw(f), out);
  }
}

void FillResource(const point::Point& pt, resource::Resource* out) {
  for (const auto& [tag, attribute] :
       {std::pair{"service", "service.name"}, std::pair{"host", "host.name"}}) {
    for (const point::Field& f : pt.KVs()) {
      if (!f.is_tag || f.key != tag) continue;
      const std::string_view value = point::TagText(f);
      if (!value.empty()) {
        common::KeyValue* kv = out->add_attributes();
        kv->set_key(attribute);
        kv->mutable_value()->set_string_value(std::string(value));
      }
      // Reached at the first tag of the name even when its value was empty, so a later tag of the
      // same name is not tried.
      break;
    }
  }
}

// Tags and fields match alike. The pointer borrows from the point's KVs and holds only while they
// stay unchanged.
const point::Field* FirstKV(const point::Point& pt, std::string_view key) {
  for (const point::Field& f : pt.KVs()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The text of the first KV of `key`; empty when absent or not text.
std::string_view TextOf(const point::Point& pt, std::string_view key) {
  const point::Field* f = FirstKV(pt, key);
  if (f == nullptr) return {};
  if (const auto* s = std::get_if<point::Field_S>(&f->val)) return s->s;
  return {};
}

// `text` without a leading "0x", hex-decoded to exactly `size` bytes.
std::optional<std::string> DecodeID(std::string_view text, size_t size) {
  // Only a lower-case prefix is dropped, and it does not count towards the size: "0x" with 30
  // digits is 32 characters long but gives 15 bytes, which is refused where 16 are asked for.
  if (text.size() > 1 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  std::optional<std::string> bytes = base::HexDecode(text);
  if (!bytes.has_value() || bytes->size() != size) return std::nullopt;
  return bytes;
}

// Turns each non-tag KV that has a numeric value into a gauge with one data point, carrying the
// point's time and tags. A point without numbers still leaves its resource entry in the request;
// the refusal comes only when no point gives a number.
base::Error Metrics(std::span<const point::Point> points,
                    collector_metrics::ExportMetricsServiceRequest* req) {
  bool any = false;
  for (const point::Point& pt : points) {
    metrics::ResourceMetrics* rm = req->add_resource_metrics();
    FillResource(pt, rm->mutable_resource());
    metrics::ScopeMetrics* sm = rm->add_scope_metrics();
    sm->mutable_scope()->set_name(std::string(kScopeName));
    for (const point::Field& f : pt.KVs()) {
      if (f.is_tag) continue;
      const point::NumericField n = point::NumericValue(pt, f.key);
      if (!n.found) continue;
      metrics::Metric* m = sm->add_metrics();
      // A field called "value" takes the point's name alone: the point cpu with the fields value
      // and usage gives the metrics cpu and cpu.usage.
      m->set_name(f.key == "value" ? pt.Name() : pt.Name() + "." + f.key);
      metrics::NumberDataPoint* dp = m->mutable_gauge()->add_data_points();
      AddAttributes(pt, false, dp->mutable_attributes());
      dp->set_time_unix_nano(static_cast<uint64_t>(pt.UnixNano()));
      // Never null, since f itself has this key. Only a signed integer is sent as an integer, read
      // from the KV; other numbers go out as a double, so int64 3 stays 3 and uint64 7 becomes
      // 7.0.
      const point::Field* first = FirstKV(pt, f.key);
      if (const auto* i = std::get_if<point::Field_I>(&first->val)) {
        dp->set_as_int(i->i);
      } else {
        dp->set_as_double(n.value);
      }
      any = true;
    }
  }
  // An empty list of points ends here too, whereas Logs and Traces answer it with an empty
  // request.
  if (!any) return base::Error::New(std::string(kNoMetrics));
  return base::Error();
}

// Has no way to refuse: each point gives exactly one record. The message key serves as the body
// and also stays among the attributes.
void Logs(std::span<const point::Point> points, int64_t now_ns,
          collector_logs::ExportLogsServiceRequest* req) {
  for (const point::Point& pt : points) {
    logs::ResourceLogs* rl = req->add_resource_logs();
    FillResource(pt, rl->mutable_resource());
    logs::ScopeLogs* sl = rl->add_scope_logs();
    sl->mutable_scope()->set_name(std::string(kScopeName));
    logs::LogRecord* rec = sl->add_log_records();
    rec->set_time_unix_nano(static_cast<uint64_t>(pt.UnixNano()));
    rec->set_observed_time_unix_nano(static_cast<uint64_t>(now_ns));
    rec->mutable_body()->set_string_value(point::MessageText(pt));
    AddAttributes(pt, true, rec->mutable_attributes());
  }
}

// A point's identifiers and duration are checked before anything is added for it. The first bad
// point ends the whole build, with the entries of earlier points already in req, so a caller must
// not use req after an error.
base::Error Traces(std::span<const point::Point> points,
                   collector_trace::ExportTraceServiceRequest* req) {
  for (const point::Point& pt : points) {
    // A missing or non-text trace_id reads as empty text, cannot give 16 bytes and is refused like
    // a malformed one.
    std::optional<std::string> trace_id = DecodeID(TextOf(pt, "trace_id"), 16);
    if (!trace_id) return base::Error::New(std::string(kBadTraceID));
    std::optional<std::string> span_id = DecodeID(TextOf(pt, "span_id"), 8);
    if (!span_id) return base::Error::New(std::string(kBadSpanID));
    // The intake marks a root span with the parent "0".
    const std::string_view parent_text = TextOf(pt, "parent_id");
    // Stays empty for a root, which is how OTLP marks a span without a parent. An absent key and
    // "0" both end so, while "00" is decoded, gives one byte and is refused.
    std::string parent;
    if (!parent_text.empty() && parent_text != "0") {
      std::optional<std::string> p = DecodeID(parent_text, 8);
      if (!p) return base::Error::New(std::string(kBadParentID));
      parent = std::move(*p);
    }
    // Only a signed integer field counts. A tag, a missing key or another type, such as the double
    // 9.5, leaves 0, and the span then ends where it starts.
    int64_t duration_us = 0;
    if (const point::Field* d = FirstKV(pt, "duration");
        d != nullptr && !d->is_tag) {
      if (const auto* i = std::get_if<point::Field_I>(&d->val)) {
        duration_us = i->i;
      }
    }
    if (duration_us < 0)
      return base::Error::New(std::string(kNegativeDuration));

    trace::ResourceSpans* rs = req->add_resource_spans();
    FillResource(pt, rs->mutable_resource());
    trace::ScopeSpans* ss = rs->add_scope_spans();
    ss->mutable_scope()->set_name(std::string(kScopeName));
    trace::Span* span = ss->add_spans();
    span->set_trace_id(std::move(*trace_id));
    span->set_span_id(std::move(*span_id));
    span->set_parent_span_id(std::move(parent));
    // An empty text counts as missing at each step of this fallback.
    std::string_view name = TextOf(pt, "span_name");
    if (name.empty()) name = TextOf(pt, "resource");
    if (name.empty()) name = pt.Name();
    span->set_name(std::string(name));
    span->set_kind(trace::Span::SPAN_KIND_INTERNAL);
    // The intake keeps durations in microseconds.
    const uint64_t start = static_cast<uint64_t>(pt.UnixNano());
    // Above this bound the product with 1000 would wrap, and a large int64 duration can exceed it;
    // the end time is then pinned to the largest value. In the usual case 250000 microseconds add
    // 250000000 nanoseconds.
    constexpr uint64_t kMaxMicros = std::numeric_limits<uint64_t>::max() / 1000;
    // The value is kept by this cast because negative durations were refused above.
    const uint64_t micros = static_cast<uint64_t>(duration_us);
    span->set_start_time_unix_nano(start);
    span->set_end_time_unix_nano(micros > kMaxMicros
                                     ? std::numeric_limits<uint64_t>::max()
                                     : start + micros * 1000);
    // The keys read above stay in the attributes as well, so a duration travels both as the end
    // time and as its original number.
    AddAttributes(pt, true, span->mutable_attributes());
  }
  return base::Error();
}

}  // namespace

// The times of all points are checked before the category is looked at, so a point before the
// epoch in an unknown category gives kBeforeEpoch. The builders rely on this check when they cast
// the time to unsigned.
base::Result<ExportRequest> Request(std::string_view category,
                                    std::span<const point::Point> points,
                                    int64_t now_ns) {
  for (const point::Point& pt : points) {
    if (pt.UnixNano() < 0) return base::Error::New(std::string(kBeforeEpoch));
  }
  if (category == "metric") {
    auto req =
        std::make_unique<collector_metrics::ExportMetricsServiceRequest>();
    QV_RETURN_IF_ERROR(Metrics(points, req.get()));
    return ExportRequest{std::move(req), "metrics"};
  }
  if (category == "logging") {
    auto req = std::make_unique<collector_logs::ExportLogsServiceRequest>();
    Logs(points, now_ns, req.get());
    return ExportRequest{std::move(req), "logs"};
  }
  if (category == "tracing") {
    auto req = std::make_unique<collector_trace::ExportTraceServiceRequest>();
    QV_RETURN_IF_ERROR(Traces(points, req.get()));
    return ExportRequest{std::move(req), "traces"};
  }
  return base::Error::New(std::string(kUnsupportedCategory));
}

base::Result<EncodedRequest> Encode(std::string_view category,
                                    std::span<const point::Point> points,
                                    int64_t now_ns) {
  QV_ASSIGN_OR_RETURN(ExportRequest req, Request(category, points, now_ns));
  // The signal is a view of a string literal set in Request, so it outlives req.
  EncodedRequest out{.body = {}, .signal = req.signal};
  if (!req.message->SerializeToString(&out.body)) {
    return base::Error::New("OTLP 请求序列化失败");
  }
  return out;
}

// The response types share no accessor for the count, so the concrete type is found by
// dynamic_cast; another message type gives 0. An unset partial_success reads as protobuf's default
// instance, which also gives 0.
int64_t Rejected(const google::protobuf::Message& response) {
  if (const auto* m =
          dynamic_cast<const collector_metrics::ExportMetricsServiceResponse*>(
              &response)) {
    return m->partial_success().rejected_data_points();
  }
  if (const auto* l =
          dynamic_cast<const collector_logs::ExportLogsServiceResponse*>(
              &response)) {
    return l->partial_success().rejected_log_records();
  }
  if (const auto* t =
          dynamic_cast<const collector_trace::ExportTraceServiceResponse*>(
              &response)) {
    return t->partial_success().rejected_spans();
  }
  return 0;
}

// The category alone decides which type is decoded. An unknown category returns before parsing, so
// its body is not checked.
base::Result<int64_t> Rejected(std::string_view category,
                               std::string_view answer) {
  std::unique_ptr<google::protobuf::Message> response;
  if (category == "metric") {
    response =
        std::make_unique<collector_metrics::ExportMetricsServiceResponse>();
  } else if (category == "logging") {
    response = std::make_unique<collector_logs::ExportLogsServiceResponse>();
  } else if (category == "tracing") {
    response = std::make_unique<collector_trace::ExportTraceServiceResponse>();
  } else {
    return int64_t{0};
  }
  // An empty body is a valid protobuf message with every member unset, hence the count 0 for it.
  if (!response->ParseFromArray(answer.data(),
                                static_cast<int>(answer.size()))) {
    return base::Error::New(std::string(kBadAnswer));
  }
  // The argument is a Message, so this picks the overload above and does not recurse.
  return Rejected(*response);
}

}  // namespace quorvane::otlp
