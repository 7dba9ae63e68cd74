/*
 * Takes what a Datadog agent posts and turns it into batches. Decode reads the body, RouteOf picks
 * the format from path and content type, and that format's decoder yields points for PointsBatch
 * to pack; logs skip this and pass through as they came. The trace formats converge on SpanPoint:
 * FromMsg rewrites MessagePack as JSON values, and V05Span first rebuilds the positional v0.5
 * spans as named objects. A decoder stops at its first malformed element, and then no points of
 * that request are emitted.
 */
#include "src/source/kinds/datadog_agent.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datadog/agent_payload.pb.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/source/adapter.h"
#include "src/source/msgpack.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;
using base::json::Value;

constexpr base::ErrorSentinel ErrDdPath{"不支持的 Datadog API 路径"};
constexpr base::ErrorSentinel ErrDdTraceExtra{
    "Datadog trace MessagePack 后包含额外数据"};
constexpr base::ErrorSentinel ErrDdTraceJsonExtra{
    "Datadog trace JSON 后包含额外数据"};
constexpr base::ErrorSentinel ErrDdTraces{"Datadog trace 列表无效"};
constexpr base::ErrorSentinel ErrDdSpans{"Datadog span 列表无效"};
constexpr base::ErrorSentinel ErrDdSpan{"Datadog span 无效"};
constexpr base::ErrorSentinel ErrDdV05{"Datadog v0.5 格式无效"};
constexpr base::ErrorSentinel ErrDdDict{"Datadog 字典无效"};
constexpr base::ErrorSentinel ErrDdProto{
    "proto: cannot parse invalid wire-format data"};
constexpr base::ErrorSentinel ErrDdSeries{
    "json: cannot unmarshal Datadog series payload"};

constexpr int64_t kNanos = 1'000'000'000;

bool Contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

// Seconds as nanoseconds, wrapping as the agent's own arithmetic does
// rather than overflowing.
int64_t SecondsToNanos(int64_t sec) {
  // Signed overflow would be undefined behaviour, while the unsigned product wraps modulo 2^64. Up
  // to 9,223,372,036 s the result is exact.
  return static_cast<int64_t>(static_cast<uint64_t>(sec) *
                              static_cast<uint64_t>(kNanos));
}

// Fractional seconds as nanoseconds, truncated; a value out of range takes
// the conversion's sentinel, the smallest integer.
int64_t FloatSecondsToNanos(double sec) {
  const double ns = sec * 1e9;
  // The range test is negated so that NaN, for which both comparisons are false, takes the
  // sentinel as well; casting it would be undefined. The upper bound is 2^63, left out because the
  // largest int64_t is one less.
  if (!(ns >= -9.2233720368547758e18 && ns < 9.2233720368547758e18)) {
    return std::numeric_limits<int64_t>::min();
  }
  return static_cast<int64_t>(ns);
}

point::Point MakePoint(std::string name, point::KVs kvs, int64_t ns) {
  return point::NewPoint(std::move(name), std::move(kvs),
                         {point::WithTimestamp(ns)});
}

// --- series v1 ---

const Value* Member(const Value& obj, std::string_view key) {
  // Giving null for anything but an object lets SeriesV1 treat a null document as one without
  // series.
  return obj.is_object() ? obj.Find(key) : nullptr;
}

// A member of another type reads as empty here, whereas SeriesV1 refuses the payload for mistyped
// tags, intervals or points.
std::string TextMember(const Value& obj, std::string_view key) {
  const Value* v = Member(obj, key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string();
}

// Makes one point per [seconds, value] pair, named after the metric, and repeats the series' tags,
// host, type and interval on each. Missing or null lists read as empty; a list of the wrong type
// rejects the whole payload, including series already converted.
base::Result<std::vector<point::Point>> SeriesV1(std::string_view body) {
  QV_ASSIGN_OR_RETURN(Value doc, base::json::Parse(body));
  if (!doc.is_object() && !doc.is_null()) return ErrDdSeries;
  std::vector<point::Point> out;
  const Value* series = Member(doc, "series");
  if (series == nullptr || series->is_null()) return out;
  if (!series->is_array()) return ErrDdSeries;
  for (const Value& s : series->array()) {
    if (!s.is_object()) return ErrDdSeries;
    std::vector<std::string> tags;
    if (const Value* t = s.Find("tags"); t != nullptr && !t->is_null()) {
      if (!t->is_array()) return ErrDdSeries;
      for (const Value& tag : t->array()) {
        if (!tag.is_string()) return ErrDdSeries;
        tags.push_back(tag.string_value());
      }
    }
    int64_t interval = 0;
    if (const Value* i = s.Find("interval"); i != nullptr && !i->is_null()) {
      // Only a number the parser holds as a signed 64-bit integer passes, so an interval of 10.5
      // is refused; a missing or null one stays 0.
      if (i->kind() != base::json::Kind::kInt64) return ErrDdSeries;
      interval = i->int64_value();
    }
    const std::string metric = TextMember(s, "metric");
    const std::string host = TextMember(s, "host");
    const std::string type = TextMember(s, "type");
    const Value* points = s.Find("points");
    if (points == nullptr || points->is_null()) continue;
    if (!points->is_array()) return ErrDdSeries;
    for (const Value& p : points->array()) {
      // A pair: extra numbers are ignored, missing ones read as 0.
      if (!p.is_array()) return ErrDdSeries;
      // The pair [1700000000.5] has no second number, so it gives the timestamp
      // 1700000000500000000 and the value 0.
      double pair[2] = {0, 0};
      for (size_t k = 0; k < p.size() && k < 2; ++k) {
        if (!p.array()[k].is_number()) return ErrDdSeries;
        pair[k] = p.array()[k].AsDouble();
      }
      point::KVs kvs;
      DdTags(kvs, tags);
      point::AddTag(kvs, "host", host);
      point::AddTag(kvs, "metric_type", type);
      point::Add(kvs, "value", point::Value(pair[1]));
      point::Add(kvs, "interval", point::Value(interval));
      out.push_back(MakePoint(metric, std::move(kvs),
                              FloatSecondsToNanos(pair[0])));
    }
  }
  return out;
}

// --- series v2 and sketches ---

template <typename Message>
Error ParseProto(std::string_view body, Message& msg) {
  if (!msg.ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return ErrDdProto;
  }
  return Error();
}

std::vector<std::string> Strings(
    const google::protobuf::RepeatedPtrField<std::string>& list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// The protobuf counterpart of SeriesV1. Timestamps are whole seconds here, so the integer
// conversion is used and no precision is lost to a double.
base::Result<std::vector<point::Point>> SeriesV2(std::string_view body) {
  datadog::agentpayload::MetricPayload payload;
  QV_RETURN_IF_ERROR(ParseProto(body, payload));
  std::vector<point::Point> out;
  for (const auto& s : payload.series()) {
    // The tags belong to the series, so they are built once and copied into each of its points.
    point::KVs tags;
    DdTags(tags, Strings(s.tags()));
    const int type = s.type();
    // The sender may use a type number that this build's enum does not know; its name is then
    // empty and the tag carries the decimal number instead. Since one branch is a temporary, the
    // conditional yields a temporary, whose life the reference extends.
    const std::string& name =
        datadog::agentpayload::MetricPayload::MetricType_IsValid(type)
            ? datadog::agentpayload::MetricPayload::MetricType_Name(
                  static_cast<datadog::agentpayload::MetricPayload::MetricType>(
                      type))
            : std::string();
    point::AddTag(tags, "metric_type",
                  name.empty() ? std::to_string(type) : name);
    // No host field is read in this format; a resource of type "host" named "web1" gives the tag
    // host=web1.
    for (const auto& r : s.resources()) point::AddTag(tags, r.type(), r.name());
    for (const auto& p : s.points()) {
      point::KVs kvs = tags;
      point::Add(kvs, "value", point::Value(p.value()));
      point::Add(kvs, "interval", point::Value(int64_t{s.interval()}));
      out.push_back(
          MakePoint(s.metric(), std::move(kvs), SecondsToNanos(p.timestamp())));
    }
  }
  return out;
}

// {"k": [...], "n": [...]}, an empty list as null.
template <typename K, typename N>
std::string Bins(const K& k, const N& n) {
  // The two lists are written independently and their lengths are not compared: k = {1, 2} with an
  // empty n gives {"k":[1,2],"n":null}.
  base::JsonWriter w;
  w.BeginObject();
  w.Key("k");
  if (k.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (int32_t v : k) w.Int(v);
    w.EndArray();
  }
  w.Key("n");
  if (n.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (uint32_t v : n) w.Uint(v);
    w.EndArray();
  }
  w.EndObject();
  return w.str();
}

base::Result<std::vector<point::Point>> Sketches(std::string_view body) {
  datadog::agentpayload::SketchPayload payload;
  QV_RETURN_IF_ERROR(ParseProto(body, payload));
  std::vector<point::Point> out;
  for (const auto& s : payload.sketches()) {
    const std::vector<std::string> tags = Strings(s.tags());
    // Each summary becomes one point at its own timestamp. Its bins are packed into a single JSON
    // string field, so the distribution travels with the count, min, max, sum and avg it belongs
    // to.
    for (const auto& d : s.dogsketches()) {
      point::KVs kvs;
      DdTags(kvs, tags);
      point::AddTag(kvs, "host", s.host());
      point::Add(kvs, "count", point::Value(int64_t{d.cnt()}));
      point::Add(kvs, "min", point::Value(d.min()));
      point::Add(kvs, "max", point::Value(d.max()));
      point::Add(kvs, "sum", point::Value(d.sum()));
      point::Add(kvs, "avg", point::Value(d.avg()));
      point::Add(kvs, "bins", point::Value(Bins(d.k(), d.n())));
      out.push_back(
          MakePoint(s.metric(), std::move(kvs), SecondsToNanos(d.ts())));
    }
  }
  return out;
}

// --- traces ---

// A MessagePack value in the shape the spans are read in: integers keep
// their width, binary strings and times read as MsgJson writes them.
Value FromMsg(const MsgValue& m) {
  // std::visit needs a matching overload for each alternative the value can hold; the container
  // overloads call FromMsg again for their elements.
  struct Visit {
    Value operator()(std::monostate) const { return Value(); }
    Value operator()(bool b) const { return Value(b); }
    Value operator()(int64_t i) const { return Value(i); }
    Value operator()(uint64_t u) const { return Value(u); }
    // Widening keeps the float's exact value, so 0.1f reads as about 0.10000000149.
    Value operator()(float f) const { return Value(static_cast<double>(f)); }
    Value operator()(double d) const { return Value(d); }
    Value operator()(const std::string& s) const { return Value(s); }
    Value operator()(const MsgBinary& b) const { return Value(b.data); }
    // Both time types are reduced to their whole seconds.
    Value operator()(const EventTime& t) const {
      return Value(int64_t{t.sec});
    }
    Value operator()(const MsgTimestamp& t) const { return Value(t.sec); }
    Value operator()(const MsgExt& e) const { return Value(e.data); }
    Value operator()(const std::shared_ptr<MsgList>& l) const {
      base::json::Array a;
      for (const MsgValue& v : *l) a.push_back(FromMsg(v));
      return Value(std::move(a));
    }
    Value operator()(const std::shared_ptr<MsgStrMap>& m) const {
      base::json::Object o;
      for (const auto& [k, v] : *m) o.emplace_back(k, FromMsg(v));
      return Value(std::move(o));
    }
    Value operator()(const std::shared_ptr<MsgUintMap>& m) const {
      base::json::Object o;
      for (const auto& [k, v] : *m) o.emplace_back(std::to_string(k), FromMsg(v));
      // Sorted only after the keys have become text, since text order differs from numeric order:
      // "10" comes before "2".
      base::json::SortMembers(&o);
      return Value(std::move(o));
    }
  };
  return std::visit(Visit{}, m.v);
}

// The text form of a value: a string as it is, a number as its literal or
// decimal, anything else as fmt's %v prints it.
std::string TextOf(const Value& v) {
  if (v.is_string()) return v.string_value();
  if (v.is_number()) return v.NumberText();
  return base::json::FormatV(v);
}

std::string JsonText(const Value& v) {
  base::JsonWriter w;
  base::json::WriteJsonNumbersAsWritten(w, v);
  return w.str();
}

// A JSON number's literal as a 64-bit integer: not an integer gives 0, out
// of range the nearest limit.
int64_t IntegerOf(const Value& v) {
  const std::string text = v.NumberText();
  base::Result<int64_t> i = base::ParseInt(text);
  if (i.ok()) return *i;
  // Only a range error is clamped, with the side taken from the sign in the text:
  // 99999999999999999999 gives the largest int64_t, its negative the smallest, and 1.5 gives 0.
  if (base::Is(i.error(), base::ErrRange)) {
    return text.starts_with('-') ? std::numeric_limits<int64_t>::min()
                                 : std::numeric_limits<int64_t>::max();
  }
  return 0;
}

// Converts by kind and recurses into lists and objects, keeping signed, unsigned and floating
// numbers apart.
point::Value PointValue(const Value& v) {
  switch (v.kind()) {
    case base::json::Kind::kNull:
      return point::Value();
    case base::json::Kind::kBool:
      return point::Value(v.bool_value());
    case base::json::Kind::kInt64:
      return point::Value(v.int64_value());
    case base::json::Kind::kUint64:
      return point::Value(v.uint64_value());
    case base::json::Kind::kDouble:
      return point::Value(v.double_value());
    case base::json::Kind::kString:
      return point::Value(v.string_value());
    case base::json::Kind::kArray: {
      point::List l;
      for (const Value& e : v.array()) l.push_back(PointValue(e));
      return point::Value(std::move(l));
    }
    case base::json::Kind::kObject: {
      point::Dict d;
      // emplace leaves an existing entry alone, so the first of two equal keys wins.
      for (const auto& [k, e] : v.object()) d.emplace(k, PointValue(e));
      return point::Value(std::move(d));
    }
  }
  return point::Value();
}

// One span object as a point of measurement "datadog". `json_numbers`:
// the span came from JSON, whose other numbers become integers.
point::Point SpanPoint(const Value& span, bool json_numbers) {
  // The member's key decides its form. A JSON span {"name":"web","trace_id":7,"duration":250}
  // gives the tag name=web, the text field trace_id="7" and the integer field duration=250.
  point::KVs kvs;
  int64_t start = 0;
  for (const auto& [key, v] : span.object()) {
    if (key == "meta" || key == "metrics") {
      point::Add(kvs, key, point::Value(JsonText(v)));
    } else if (key == "name" || key == "type" || key == "service") {
      point::AddTag(kvs, key, TextOf(v));
    } else if (key == "trace_id" || key == "span_id" || key == "parent_id") {
      // IDs are kept as text, so an unsigned 64-bit ID above 2^63 - 1 keeps all its digits.
      point::Add(kvs, key, point::Value(TextOf(v)));
    } else if (json_numbers && v.is_number()) {
      // Ahead of the general case on purpose: a fraction in a JSON span becomes 0 here, while the
      // same member from MessagePack stays a double.
      point::Add(kvs, key, point::Value(IntegerOf(v)));
    } else {
      point::Add(kvs, key, PointValue(v));
    }
    if (key == "start") {
      // "start" is stored as a field above and also sets the point's time. A string, a fraction or
      // a number beyond int64_t leaves the timestamp at 0, even where the field was clamped.
      base::Result<int64_t> s = base::ParseInt(TextOf(v));
      if (s.ok() && v.is_number()) start = *s;
    }
  }
  return MakePoint("datadog", std::move(kvs), start);
}

// The traces of a v0.3/v0.4 value (or of a JSON body): a list of lists of
// span objects.
Error SpansOf(const Value& traces, bool json_numbers,
              std::vector<point::Point>* out) {
  // Points are appended while the lists are walked, so an error can leave some in `out`; both
  // callers pass a local vector and drop it then.
  if (!traces.is_array()) return ErrDdTraces;
  for (const Value& trace : traces.array()) {
    if (!trace.is_array()) return ErrDdSpans;
    for (const Value& span : trace.array()) {
      if (!span.is_object()) return ErrDdSpan;
      out->push_back(SpanPoint(span, json_numbers));
    }
  }
  return Error();
}

// The dictionary entry an element names: its decimal text as an index.
std::string DictString(const std::vector<std::string>& dict,
                       const MsgValue& element) {
  const Value v = FromMsg(element);
  // An index that names no entry reads as empty and is no error. With three entries, 2 or the
  // string "2" gives the last one, while 3, -1, 1.5 and nil give "".
  if (!v.is_number() && !v.is_string()) return std::string();
  base::Result<int64_t> i = base::ParseInt(TextOf(v));
  // The sign is tested before the cast, which would turn -1 into a huge unsigned index.
  if (!i.ok() || *i < 0 || static_cast<uint64_t>(*i) >= dict.size()) {
    return std::string();
  }
  return dict[static_cast<size_t>(*i)];
}

// Rebuilds a positional span as an object with the member names SpanPoint looks for. Strings
// arrive as dictionary indexes and are resolved here; IDs, times and the error value are taken
// directly.
base::Result<Value> V05Span(const std::vector<std::string>& dict,
                            const MsgValue& element) {
  const MsgList* s = element.list();
  // The size test covers the fixed accesses e[0] to e[11] below; elements after the twelfth are
  // ignored.
  if (s == nullptr || s->size() < 12) return ErrDdSpan;
  const MsgList& e = *s;
  base::json::Object o;
  o.emplace_back("service", Value(DictString(dict, e[0])));
  o.emplace_back("name", Value(DictString(dict, e[1])));
  o.emplace_back("resource", Value(DictString(dict, e[2])));
  o.emplace_back("trace_id", FromMsg(e[3]));
  o.emplace_back("span_id", FromMsg(e[4]));
  o.emplace_back("parent_id", FromMsg(e[5]));
  o.emplace_back("start", FromMsg(e[6]));
  o.emplace_back("duration", FromMsg(e[7]));
  o.emplace_back("error", FromMsg(e[8]));
  base::json::Object meta;
  // In this map both key and value are dictionary indexes. Anything but a map with unsigned keys
  // leaves "meta" an empty object.
  if (const auto* m = std::get_if<std::shared_ptr<MsgUintMap>>(&e[9].v)) {
    for (const auto& [k, v] : **m) {
      meta.emplace_back(DictString(dict, MsgValue{k}),
                        Value(DictString(dict, v)));
    }
  }
  // The entries were gathered by index, so they need sorting once the indexes have become names.
  base::json::SortMembers(&meta);
  o.emplace_back("meta", Value(std::move(meta)));
  base::json::Object metrics;
  if (const auto* m = std::get_if<std::shared_ptr<MsgUintMap>>(&e[10].v)) {
    for (const auto& [k, v] : **m) {
      // Here only the key is an index; the value is the measured number itself, so it must not go
      // through DictString.
      metrics.emplace_back(DictString(dict, MsgValue{k}), FromMsg(v));
    }
  }
  base::json::SortMembers(&metrics);
  o.emplace_back("metrics", Value(std::move(metrics)));
  o.emplace_back("type", Value(DictString(dict, e[11])));
  base::json::SortMembers(&o);
  return Value(std::move(o));
}

base::Result<std::vector<point::Point>> TracesV05(const MsgValue& value) {
  const MsgList* top = value.list();
  // The top level is exactly two elements, the dictionary and the traces. With the dictionary ["",
  // "web", "get"], a span that begins [1, 2, 0] has service "web", name "get" and an empty
  // resource.
  if (top == nullptr || top->size() != 2) return ErrDdV05;
  const MsgList* dict_list = (*top)[0].list();
  if (dict_list == nullptr) return ErrDdDict;
  std::vector<std::string> dict;
  dict.reserve(dict_list->size());
  // An entry that is not a string is kept as its text: leaving it out would shift the indexes of
  // those after it.
  for (const MsgValue& d : *dict_list) dict.push_back(TextOf(FromMsg(d)));
  const MsgList* traces = (*top)[1].list();
  if (traces == nullptr) return ErrDdTraces;
  std::vector<point::Point> out;
  for (const MsgValue& trace : *traces) {
    const MsgList* spans = trace.list();
    if (spans == nullptr) return ErrDdSpans;
    for (const MsgValue& span : *spans) {
      QV_ASSIGN_OR_RETURN(Value obj, V05Span(dict, span));
      out.push_back(SpanPoint(obj, /*json_numbers=*/false));
    }
  }
  return out;
}

base::Result<std::vector<point::Point>> TracesMsgPack(std::string_view body,
                                                      bool v05) {
  base::StringReader r(body);
  // One byte over, so that the end of the body reads as its end.
  MsgReader reader(r, body.size() + 1);
  // The key mode has to fit the format: v0.5 maps are keyed by dictionary index, which V05Span
  // expects as MsgUintMap, while the older spans are keyed by name and must pass the str_map test
  // below.
  QV_ASSIGN_OR_RETURN(
      MsgValue value,
      reader.Value(0, v05 ? MsgKeys::kUnsigned : MsgKeys::kString));
  // A second read has to meet the end of the body; another value, or bytes that do not decode,
  // count as trailing data.
  base::Result<MsgValue> more = reader.Value();
  if (more.ok() || !base::Is(more.error(), base::ErrEOF)) {
    return ErrDdTraceExtra;
  }
  if (v05) return TracesV05(value);
  const MsgList* traces = value.list();
  if (traces == nullptr) return ErrDdTraces;
  // Checked before the conversion, because FromMsg turns maps of both key types into objects and
  // SpansOf could not tell them apart afterwards.
  for (const MsgValue& trace : *traces) {
    const MsgList* spans = trace.list();
    if (spans == nullptr) return ErrDdSpans;
    for (const MsgValue& span : *spans) {
      if (span.str_map() == nullptr) return ErrDdSpan;
    }
  }
  std::vector<point::Point> out;
  QV_RETURN_IF_ERROR(SpansOf(FromMsg(value), /*json_numbers=*/false, &out));
  return out;
}

base::Result<std::vector<point::Point>> TracesJson(std::string_view body) {
  size_t end = 0;
  QV_ASSIGN_OR_RETURN(Value traces, base::json::ParseFirst(body, &end));
  // Only white space may follow the first value, so a body "[] []" is refused.
  if (!base::TrimSpace(body.substr(end)).empty()) return ErrDdTraceJsonExtra;
  std::vector<point::Point> out;
  QV_RETURN_IF_ERROR(SpansOf(traces, /*json_numbers=*/true, &out));
  return out;
}

// --- routing ---

enum class Route { kSketches, kSeriesV1, kSeriesV2, kTracesJson, kTracesMsg,
                   kTracesV05, kLogs };

// The tests run in order and the first match wins. "api/v2/series" is read as v1 when the content
// type contains "json" and as protobuf v2 otherwise, so the version in the path does not matter
// there; for MessagePack traces it does, as "v0.5" selects the dictionary format.
base::Result<Route> RouteOf(std::string_view path,
                            std::string_view content_type) {
  const bool json = Contains(content_type, "json");
  if (Contains(path, "sketches")) return Route::kSketches;
  if (Contains(path, "series")) return json ? Route::kSeriesV1 : Route::kSeriesV2;
  if (Contains(path, "traces")) {
    if (json) return Route::kTracesJson;
    return Contains(path, "v0.5") ? Route::kTracesV05 : Route::kTracesMsg;
  }
  // An empty path, meaning no API path was given, is taken as logs; a path that matches nothing is
  // an error.
  if (path.empty() || Contains(path, "logs") || path == "v1/input" ||
      path == "api/v2/logs") {
    return Route::kLogs;
  }
  return ErrDdPath;
}

PushResult Decode(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<Route> route =
      RouteOf(call.request.path, call.request.Header("Content-Type"));
  if (!route.ok()) return PushResult{std::nullopt, route.error()};
  if (*route == Route::kLogs) {
    // Log bodies are handed on without being parsed, so broken JSON is not reported in the reply.
    model::Batch& b = call.out.emplace_back();
    b.format = "json";
    b.data = std::move(*body);
    return PushResult{"{}", Error()};
  }
  base::Result<std::vector<point::Point>> points = [&] {
    switch (*route) {
      case Route::kSketches:
        return Sketches(*body);
      case Route::kSeriesV1:
        return SeriesV1(*body);
      case Route::kSeriesV2:
        return SeriesV2(*body);
      case Route::kTracesJson:
        return TracesJson(*body);
      case Route::kTracesV05:
        return TracesMsgPack(*body, /*v05=*/true);
      // Logs have returned above, which leaves only the v0.3/v0.4 MessagePack traces for this
      // case.
      default:
        return TracesMsgPack(*body, /*v05=*/false);
    }
  }();
  if (!points.ok()) return PushResult{std::nullopt, points.error()};
  const bool tracing = *route == Route::kTracesJson ||
                       *route == Route::kTracesMsg ||
                       *route == Route::kTracesV05;
  base::Result<std::optional<model::Batch>> batch =
      call.adapter.PointsBatch(tracing ? "tracing" : "metric", *points);
  if (!batch.ok()) return PushResult{std::nullopt, batch.error()};
  // PointsBatch can succeed without giving a batch; the request is then still answered as a
  // success and nothing is queued.
  if (*batch) {
    // The charge is made on the size of the encoded batch, and before the push_back, so a refused
    // one fails the request without adding to call.out.
    if (Error err = call.adapter.Charge((*batch)->data->size()); !err.ok()) {
      return PushResult{std::nullopt, err};
    }
    call.out.push_back(std::move(**batch));
  }
  // Trace requests are answered with an empty rate table, metric requests with an empty object.
  return PushResult{tracing ? R"({"rate_by_service":{}})" : "{}", Error()};
}

}  // namespace

void DdTags(point::KVs& kvs, std::span<const std::string> tags) {
  for (const std::string& t : tags) {
    // Only the first colon splits: "image:web:1.2" gives the tag image with the value "web:1.2". A
    // tag without a colon, such as "canary", becomes a key with an empty value.
    const size_t colon = t.find(':');
    if (colon == std::string::npos) {
      point::AddTag(kvs, t, std::string());
    } else {
      point::AddTag(kvs, t.substr(0, colon), t.substr(colon + 1));
    }
  }
}

PushResult DatadogAgentPush(PushCall& call) { return Decode(call); }

}  // namespace quorvane::source::kinds
