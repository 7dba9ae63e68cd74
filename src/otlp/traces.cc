/*
 * Turns OTLP resource spans into tracing points. Service, runtime ID and attributes of a resource
 * are worked out once and reused by its spans. Each span gathers its fields in one list, taking
 * public attributes from resource, scope, span and events in that order, while attributes without
 * a public name collect in a second list that is rendered with the span as the JSON message. The
 * order matters: the source type is read off the gathered fields and so comes after them, and the
 * list is moved into the point last.
 */
#include "src/otlp/traces.h"

#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/point/new_point.h"
#include "src/point/option.h"

namespace quorvane::otlp {
namespace {

constexpr std::string_view kDefaultService = "unknown_service";

// The text of a plain value as trace tags carry it.
std::string ToString(const point::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return base::FormatInt(*i);
  if (const auto* d = std::get_if<double>(&v)) return ShortestDecimal(*d);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  // Bytes come out as decimal numbers in brackets: 1 and 255 give "[1 255]". The cast keeps high
  // bytes from printing as negative numbers where char is signed.
  if (const auto* bytes = std::get_if<point::Bytes>(&v)) {
    std::string out = "[";
    for (size_t i = 0; i < bytes->data.size(); ++i) {
      if (i > 0) out.push_back(' ');
      out += base::FormatInt(static_cast<unsigned char>(bytes->data[i]));
    }
    return out + "]";
  }
  return std::string();
}

// A number, a list or an absent value gives an empty string; nothing is converted.
std::string StringOrEmpty(const otlp_common::KeyValue& kv) {
  return kv.value().has_string_value() ? kv.value().string_value()
                                       : std::string();
}

// (service, runtime ID) of the resource.
std::pair<std::string, std::string> ServiceAndRuntime(
    const Attributes& resource) {
  std::string service(kDefaultService);
  std::string runtime;
  // There is no early exit, so of repeated keys the last non-empty service.name wins. The last
  // runtime_id wins too, and one that is not a string clears an earlier one.
  for (const otlp_common::KeyValue& kv : resource) {
    if (kv.key() == "service.name") {
      if (kv.value().has_string_value() &&
          !kv.value().string_value().empty()) {
        service = kv.value().string_value();
      }
    } else if (kv.key() == "runtime_id") {
      runtime = StringOrEmpty(kv);
    }
  }
  return {std::move(service), std::move(runtime)};
}

// Attributes other than these three are dropped. One of the three whose value is not a string
// still adds its field, with empty text.
point::KVs ExceptionEventKVs(const Attributes& attributes) {
  point::KVs kvs;
  for (const otlp_common::KeyValue& kv : attributes) {
    std::string_view key = kv.key() == "exception.type"         ? "error_type"
                           : kv.key() == "exception.message"    ? "error_message"
                           : kv.key() == "exception.stacktrace" ? "error_stack"
                                                                : "";
    if (!key.empty()) point::Add(kvs, std::string(key), point::Value(StringOrEmpty(kv)));
  }
  return kvs;
}

std::string FirstNonEmpty(const AttributeMap& m,
                          std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    auto it = m.find(k);
    if (it != m.end() && !it->second.empty()) return it->second;
  }
  return std::string();
}

bool IsDatabase(const AttributeMap& m) {
  return !FirstNonEmpty(m, {"db.system", "db.system.name"}).empty();
}

// Takes `from` by value so that its fields can be moved. The resource and scope fields are passed
// as copies because the next span needs them again.
void Append(point::KVs& to, point::KVs from) {
  for (point::Field& f : from) to.push_back(std::move(f));
}

void AppendAttrs(Attributes& to, const Attributes& from) {
  for (const otlp_common::KeyValue& kv : from) *to.Add() = kv;
}

void WriteId(base::JsonWriter& w, std::string_view key, std::string_view id) {
  w.OptBytes(key, id);
}

// The protobuf JSON mapping writes 64-bit integers as strings, since readers that use doubles lose
// digits above 2^53. Zero is the proto3 default and is left out.
void WriteUint64(base::JsonWriter& w, std::string_view key, uint64_t v) {
  if (v != 0) w.StringMember(key, base::FormatUint(v));
}

// A known value is written by name, and an unknown one, which an open proto3 enum can hold, as its
// number. Zero is tested first because it is valid too but, being the default, is left out.
template <typename E>
void WriteEnum(base::JsonWriter& w, std::string_view key, int v,
               bool (*valid)(int), const std::string& (*name)(E)) {
  if (v == 0) return;
  if (valid(v)) {
    w.StringMember(key, name(static_cast<E>(v)));
  } else {
    w.IntMember(key, v);
  }
}

}  // namespace

// Each attribute lands in exactly one of the two lists. It goes to `selected` only if it has an
// alias and its value converts; otherwise it is kept in `rest` and still reaches the message.
std::pair<point::KVs, Attributes> SelectPublicTraceAttributes(
    const Attributes& attributes) {
  point::KVs selected;
  Attributes rest;
  for (const otlp_common::KeyValue& kv : attributes) {
    std::string_view alias = PublicAttributeAlias(kv.key());
    if (alias.empty()) {
      *rest.Add() = kv;
      continue;
    }
    auto [value, ok] = AnyValueToInterface(kv.has_value() ? &kv.value() : nullptr);
    if (!ok) {
      *rest.Add() = kv;
      continue;
    }
    if (alias == "http_status_code") {
      point::AddTag(selected, std::string(alias), ToString(value));
    } else {
      point::Add(selected, std::string(alias), std::move(value));
    }
  }
  return {std::move(selected), std::move(rest)};
}

// Position in the list decides, not a ranking of kinds: http_method before db_system gives "web",
// the reverse gives "db". As ParseResourceSpans puts resource fields first, a telling resource
// attribute wins over the span's own.
std::string_view TraceSourceTypeFromTags(const point::KVs& kvs) {
  for (const point::Field& f : kvs) {
    if (f.key == "db_system") return "db";
    if (f.key == "rpc_system" || f.key == "http_method" ||
        f.key == "http_scheme") {
      return "web";
    }
    if (f.key == "messaging_system") return "message_queue";
  }
  return "custom";
}

std::string SystemNameForService(const AttributeMap& attributes) {
  return FirstNonEmpty(attributes,
                       {"db.system", "rpc.system", "messaging.system"});
}

std::string_view TraceStatusFromCode(const otlp_trace::Status* status) {
  if (status == nullptr) return "info";
  switch (status->code()) {
    case otlp_trace::Status::STATUS_CODE_UNSET:
    case otlp_trace::Status::STATUS_CODE_OK:
      return "ok";
    case otlp_trace::Status::STATUS_CODE_ERROR:
      return "error";
    default:
      return "info";
  }
}

// Zero counts and empty event or link lists are left out. `attributes` replaces the span's own at
// the top level only; events and links are written with all of theirs.
std::string MarshalTraceSpan(const otlp_trace::Span& span,
                             const Attributes& attributes) {
  base::JsonWriter w;
  w.BeginObject();
  WriteId(w, "traceId", span.trace_id());
  WriteId(w, "spanId", span.span_id());
  w.OptString("traceState", span.trace_state());
  WriteId(w, "parentSpanId", span.parent_span_id());
  if (span.flags() != 0) w.UintMember("flags", span.flags());
  w.OptString("name", span.name());
  WriteEnum(w, "kind", span.kind(), &otlp_trace::Span_SpanKind_IsValid,
            &otlp_trace::Span_SpanKind_Name<otlp_trace::Span_SpanKind>);
  WriteUint64(w, "startTimeUnixNano", span.start_time_unix_nano());
  WriteUint64(w, "endTimeUnixNano", span.end_time_unix_nano());
  WriteKeyValuesJson(w, "attributes", attributes);
  if (span.dropped_attributes_count() != 0) {
    w.UintMember("droppedAttributesCount", span.dropped_attributes_count());
  }
  if (!span.events().empty()) {
    w.Key("events");
    w.BeginArray();
    for (const otlp_trace::Span::Event& e : span.events()) {
      w.BeginObject();
      WriteUint64(w, "timeUnixNano", e.time_unix_nano());
      w.OptString("name", e.name());
      WriteKeyValuesJson(w, "attributes", e.attributes());
      if (e.dropped_attributes_count() != 0) {
        w.UintMember("droppedAttributesCount", e.dropped_attributes_count());
      }
      w.EndObject();
    }
    w.EndArray();
  }
  if (span.dropped_events_count() != 0) {
    w.UintMember("droppedEventsCount", span.dropped_events_count());
  }
  if (!span.links().empty()) {
    w.Key("links");
    w.BeginArray();
    for (const otlp_trace::Span::Link& l : span.links()) {
      w.BeginObject();
      WriteId(w, "traceId", l.trace_id());
      WriteId(w, "spanId", l.span_id());
      w.OptString("traceState", l.trace_state());
      WriteKeyValuesJson(w, "attributes", l.attributes());
      if (l.dropped_attributes_count() != 0) {
        w.UintMember("droppedAttributesCount", l.dropped_attributes_count());
      }
      if (l.flags() != 0) w.UintMember("flags", l.flags());
      w.EndObject();
    }
    w.EndArray();
  }
  if (span.dropped_links_count() != 0) {
    w.UintMember("droppedLinksCount", span.dropped_links_count());
  }
  if (span.has_status()) {
    w.Key("status");
    w.BeginObject();
    w.OptString("message", span.status().message());
    WriteEnum(w, "code", span.status().code(),
              &otlp_trace::Status_StatusCode_IsValid,
              &otlp_trace::Status_StatusCode_Name<otlp_trace::Status_StatusCode>);
    w.EndObject();
  }
  w.EndObject();
  // A failed write gives an empty string, on which ParseResourceSpans leaves out the message
  // field.
  base::Result<std::string> text = w.Finish();
  return text.ok() ? std::move(*text) : std::string();
}

std::vector<TraceBatch> ParseResourceSpans(const ResourceSpansList& resources) {
  std::vector<TraceBatch> out;
  for (const otlp_trace::ResourceSpans& rs : resources) {
    const Attributes& res_attrs = rs.resource().attributes();
    auto [service, resource_runtime] = ServiceAndRuntime(res_attrs);
    const AttributeMap resource = AttributesToStringMap(res_attrs);
    auto [res_public, res_rest] = SelectPublicTraceAttributes(res_attrs);
    TraceBatch batch;
    for (const otlp_trace::ScopeSpans& ss : rs.scope_spans()) {
      auto [scope_public, scope_rest] =
          SelectPublicTraceAttributes(ss.scope().attributes());
      for (const otlp_trace::Span& span : ss.spans()) {
        const std::string trace_id = HexID(span.trace_id());
        const std::string span_id = HexID(span.span_id());
        const std::string parent_id = HexID(span.parent_span_id());

        // The extra attribute goes into a copy, since the request must stay unchanged. It travels
        // on with the span's own attributes, and the tests expect to find it in the rendered
        // message.
        Attributes attrs = span.attributes();
        otlp_common::KeyValue* tid = attrs.Add();
        tid->set_key("trace_id");
        tid->mutable_value()->set_string_value(trace_id);
        const AttributeMap attr_map = AttributesToStringMap(attrs);

        point::KVs kvs;
        point::Add(kvs, "trace_id", point::Value(trace_id));
        point::Add(kvs, "parent_id", point::Value(parent_id));
        point::Add(kvs, "span_id", point::Value(span_id));
        point::Add(kvs, "resource", point::Value(span.name()));
        const uint64_t start = span.start_time_unix_nano();
        const uint64_t end = span.end_time_unix_nano();
        // Integer division drops the remainder: 1999 ns become 1 microsecond.
        point::Add(kvs, "start", point::Value(static_cast<int64_t>(start) / 1000));
        // Two's complement difference: an end before the start is negative.
        point::Add(kvs, "duration",
                   point::Value(static_cast<int64_t>(end - start) / 1000));
        point::AddTag(kvs, "status", std::string(TraceStatusFromCode(
                                         span.has_status() ? &span.status()
                                                           : nullptr)));
        point::AddTag(kvs, "source", "opentelemetry");
        point::AddTag(kvs, "service", service);

        const std::string system = SystemNameForService(attr_map);
        if (!system.empty()) {
          // A span that names a database, RPC or messaging system takes that name as its service,
          // and the resource's service moves to base_service. Service "shop" with db.system
          // "mysql" gives service mysql and base_service shop.
          point::SetTag(kvs, "service", system);
          point::AddTag(kvs, "base_service", service);
        }
        // The resource's runtime ID takes precedence. Failing that, the search stops at the span's
        // first runtime_id, even if its value is not a string.
        std::string runtime = resource_runtime;
        if (runtime.empty()) {
          for (const otlp_common::KeyValue& kv : attrs) {
            if (kv.key() == "runtime_id") {
              runtime = StringOrEmpty(kv);
              break;
            }
          }
        }
        if (!runtime.empty()) point::Add(kvs, "runtime_id", point::Value(runtime));
        point::AddTag(kvs, "span_kind", std::string(SpanKindName(span.kind())));

        // Public attributes go in as they come; the point's checker settles
        // the keys they repeat.
        Append(kvs, res_public);
        Append(kvs, scope_public);
        // Each span needs a fresh copy: scope, span and event attributes are added below and must
        // not leak into the next span's message.
        Attributes rest = res_rest;
        AppendAttrs(rest, scope_rest);
        {
          auto [pub, span_rest] = SelectPublicTraceAttributes(attrs);
          Append(kvs, std::move(pub));
          AppendAttrs(rest, span_rest);
        }
        for (const otlp_trace::Span::Event& e : span.events()) {
          auto [pub, event_rest] = SelectPublicTraceAttributes(e.attributes());
          Append(kvs, std::move(pub));
          AppendAttrs(rest, event_rest);
          if (e.name() == "exception") {
            Append(kvs, ExceptionEventKVs(e.attributes()));
          }
        }

        // Either the resource or the span may name the database. The host is taken from the span
        // first and from the resource only if the span has none; without a host there is no tag.
        if (IsDatabase(resource) || IsDatabase(attr_map)) {
          std::string host =
              FirstNonEmpty(attr_map, {"server.address", "net.peer.name"});
          if (host.empty()) {
            host = FirstNonEmpty(resource, {"server.address", "net.peer.name"});
          }
          if (!host.empty()) point::AddTag(kvs, "db_host", host);
        }
        point::AddTag(kvs, "source_type",
                      std::string(TraceSourceTypeFromTags(kvs)));

        std::string message = MarshalTraceSpan(span, rest);
        if (!message.empty()) point::Add(kvs, "message", point::Value(std::move(message)));

        // The point's time stays in nanoseconds, while the start field holds microseconds.
        std::vector<point::Option> opts = point::CommonLoggingOptions();
        opts.push_back(point::WithTimestamp(static_cast<int64_t>(start)));
        batch.push_back(point::NewPoint("tracing", std::move(kvs), opts));
      }
    }
    // A resource without spans adds nothing, so a batch's index need not match its resource's
    // index.
    if (!batch.empty()) out.push_back(std::move(batch));
  }
  return out;
}

std::vector<point::Point> ParseResourceSpansFlat(
    const ResourceSpansList& resources) {
  std::vector<point::Point> out;
  for (TraceBatch& b : ParseResourceSpans(resources)) {
    for (point::Point& p : b) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace quorvane::otlp
