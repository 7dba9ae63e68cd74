/*
 * Converts OTLP attribute values into three forms: JSON text, plain strings and typed point
 * values. The JSON writers call each other recursively, from a value to its array or key-value
 * list and back to the values inside, and the other two conversions use them for composite values.
 * Attribute lists become string maps, with filtering, renaming and truncation on the way, and the
 * maps are then merged into point tags or fields under keys without dots. The remaining functions
 * look up fixed tables or format IDs.
 */
#include "src/otlp/attributes.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>

#include "src/base/hex.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"

namespace quorvane::otlp {
namespace {

// The composite value's text, or nothing when the writer refuses it.
template <typename M>
std::optional<std::string> CompositeText(const M& m) {
  base::JsonWriter w;
  WriteMessageJson(w, m);
  base::Result<std::string> text = w.Finish();
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

// Expects an array or a key-value list, since whatever is not an array is read as a list; both
// callers select these two cases first. For an AnyValue this overload wins over the template,
// which serves the two inner types.
std::optional<std::string> CompositeText(const otlp_common::AnyValue& v) {
  if (v.has_array_value()) return CompositeText(v.array_value());
  return CompositeText(v.kvlist_value());
}

// Turns "http.route" into "http_route". Keys that differ only in '.' and '_' therefore end up
// equal.
std::string NormalizePointKey(std::string_view key) {
  std::string k(key);
  std::replace(k.begin(), k.end(), '.', '_');
  return k;
}

// Both views point at string literals, so an alias handed out stays valid for the whole run.
struct Alias {
  std::string_view key;
  std::string_view alias;
};

// Keys a trace point carries as its own, in the order the console lists
// them; the alias is the key with "_" for "." unless it says otherwise.
constexpr std::array<Alias, 47> kPublicAliases{{
    {"db.system", "db_system"},
    {"db.operation", "db_operation"},
    {"db.name", "db_name"},
    {"db.statement", "db_statement"},
    {"server.address", "server_address"},
    {"net.host.name", "net_host_name"},
    {"server.port", "server_port"},
    {"net.host.port", "net_host_port"},
    {"network.peer.address", "network_peer_address"},
    {"network.peer.port", "network_peer_port"},
    {"network.transport", "network_transport"},
    {"http.request.method", "http_method"},
    {"http.method", "http_method"},
    {"error.type", "error_type"},
    {"http.response.status_code", "http_status_code"},
    {"http.status_code", "http_status_code"},
    {"http.route", "http_route"},
    {"http.target", "http_target"},
    {"http.scheme", "http_scheme"},
    {"http.url", "http_url"},
    {"url.full", "url_full"},
    {"url.scheme", "url_scheme"},
    {"url.path", "url_path"},
    {"url.query", "url_query"},
    {"client.address", "client_address"},
    {"client.port", "client_port"},
    {"messaging.system", "messaging_system"},
    {"messaging.operation", "messaging_operation"},
    {"messaging.message.id", "messaging_message_id"},
    {"messaging.destination.name", "messaging_destination_name"},
    {"rpc.service", "rpc_service"},
    {"rpc.system", "rpc_system"},
    {"exception", "exception"},
    {"exception.type", "exception_type"},
    {"exception.message", "exception_message"},
    {"exception.stacktrace", "exception_stacktrace"},
    {"container.name", "container_name"},
    {"process.pid", "process_pid"},
    {"project", "project"},
    {"version", "version"},
    {"env", "env"},
    {"host", "host"},
    {"pod_name", "pod_name"},
    {"pod_namespace", "pod_namespace"},
    {"telemetry.sdk.language", "sdk_language"},
    {"telemetry.sdk.name", "sdk_name"},
    {"telemetry.sdk.version", "sdk_version"},
}};

// Indexed by the numeric span kind, so the order is fixed: 2 gives "server".
constexpr std::array<std::string_view, 6> kSpanKinds{
    "unspecified", "internal", "server", "client", "producer", "consumer"};

}  // namespace

void WriteDoubleJson(base::JsonWriter& w, double v) {
  // The mapping writes what JSON numbers cannot hold as strings.
  if (std::isnan(v)) return w.String("NaN");
  if (std::isinf(v)) return w.String(v > 0 ? "Infinity" : "-Infinity");
  w.Double(v);
}

// Writes an object with one member named after the value's type, or an empty object when no value
// is set.
void WriteMessageJson(base::JsonWriter& w, const otlp_common::AnyValue& v) {
  w.BeginObject();
  switch (v.value_case()) {
    case otlp_common::AnyValue::kStringValue:
      w.StringMember("stringValue", v.string_value());
      break;
    case otlp_common::AnyValue::kBoolValue:
      w.BoolMember("boolValue", v.bool_value());
      break;
    case otlp_common::AnyValue::kIntValue:
      // Written as a string, as the protobuf JSON mapping does for 64-bit integers: readers that
      // hold numbers as doubles lose exactness above 2^53.
      w.StringMember("intValue", base::FormatInt(v.int_value()));
      break;
    case otlp_common::AnyValue::kDoubleValue:
      w.Key("doubleValue");
      WriteDoubleJson(w, v.double_value());
      break;
    case otlp_common::AnyValue::kBytesValue:
      w.Key("bytesValue");
      w.Bytes(v.bytes_value());
      break;
    case otlp_common::AnyValue::kArrayValue:
      w.Key("arrayValue");
      WriteMessageJson(w, v.array_value());
      break;
    case otlp_common::AnyValue::kKvlistValue:
      w.Key("kvlistValue");
      WriteMessageJson(w, v.kvlist_value());
      break;
    default:
      break;
  }
  w.EndObject();
}

void WriteMessageJson(base::JsonWriter& w, const otlp_common::KeyValue& kv) {
  w.BeginObject();
  w.OptString("key", kv.key());
  // A missing value leaves the member out, while a value that is present but unset gives
  // "value":{}.
  if (kv.has_value()) {
    w.Key("value");
    WriteMessageJson(w, kv.value());
  }
  w.EndObject();
}

void WriteKeyValuesJson(base::JsonWriter& w, std::string_view key,
                        const Attributes& list) {
  // An empty list writes neither key nor array, so the enclosing object does not show the member
  // at all.
  if (list.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const otlp_common::KeyValue& kv : list) WriteMessageJson(w, kv);
  w.EndArray();
}

void WriteMessageJson(base::JsonWriter& w, const otlp_common::ArrayValue& a) {
  w.BeginObject();
  // An empty array becomes {}, in line with what WriteKeyValuesJson does for an empty list.
  if (!a.values().empty()) {
    w.Key("values");
    w.BeginArray();
    for (const otlp_common::AnyValue& e : a.values()) WriteMessageJson(w, e);
    w.EndArray();
  }
  w.EndObject();
}

void WriteMessageJson(base::JsonWriter& w,
                      const otlp_common::KeyValueList& l) {
  w.BeginObject();
  WriteKeyValuesJson(w, "values", l.values());
  w.EndObject();
}

std::string ShortestDecimal(double v) { return base::FormatFloat(v, 'f', -1); }

// The flag tells an empty text from no text: a string value "" gives true, while a null pointer,
// an unset value or a composite that the writer refuses gives false.
std::pair<std::string, bool> AnyValueToString(
    const otlp_common::AnyValue* value) {
  if (value == nullptr) return {std::string(), false};
  switch (value->value_case()) {
    case otlp_common::AnyValue::kStringValue:
      return {value->string_value(), true};
    case otlp_common::AnyValue::kIntValue:
      return {base::FormatInt(value->int_value()), true};
    case otlp_common::AnyValue::kDoubleValue:
      return {ShortestDecimal(value->double_value()), true};
    case otlp_common::AnyValue::kBoolValue:
      return {value->bool_value() ? "true" : "false", true};
    case otlp_common::AnyValue::kBytesValue:
      // The raw bytes, without any encoding.
      return {value->bytes_value(), true};
    case otlp_common::AnyValue::kArrayValue:
    case otlp_common::AnyValue::kKvlistValue: {
      std::optional<std::string> text = CompositeText(*value);
      if (!text) return {std::string(), false};
      return {std::move(*text), true};
    }
    default:
      return {std::string(), false};
  }
}

// Succeeds and fails in the same cases as AnyValueToString, but integers, doubles, booleans and
// bytes keep their type. Arrays and lists still become JSON text.
std::pair<point::Value, bool> AnyValueToInterface(
    const otlp_common::AnyValue* value) {
  if (value == nullptr) return {point::Value(), false};
  switch (value->value_case()) {
    case otlp_common::AnyValue::kStringValue:
      return {point::Value(value->string_value()), true};
    case otlp_common::AnyValue::kIntValue:
      return {point::Value(int64_t{value->int_value()}), true};
    case otlp_common::AnyValue::kDoubleValue:
      return {point::Value(value->double_value()), true};
    case otlp_common::AnyValue::kBoolValue:
      return {point::Value(value->bool_value()), true};
    case otlp_common::AnyValue::kBytesValue:
      return {point::Value(point::Bytes{value->bytes_value()}), true};
    case otlp_common::AnyValue::kArrayValue:
    case otlp_common::AnyValue::kKvlistValue: {
      std::optional<std::string> text = CompositeText(*value);
      if (!text) return {point::Value(), false};
      return {point::Value(std::move(*text)), true};
    }
    default:
      return {point::Value(), false};
  }
}

AttributeMap AttributesToStringMap(const Attributes& attributes,
                                   KeyMapper mapper, int64_t limit,
                                   const KeySet* excluded) {
  AttributeMap out;
  for (const otlp_common::KeyValue& kv : attributes) {
    // Compares the original key, before the mapper renames it, so the set must hold unmapped
    // names.
    if (excluded != nullptr && excluded->contains(kv.key())) continue;
    auto [text, ok] =
        AnyValueToString(kv.has_value() ? &kv.value() : nullptr);
    // An attribute without text is skipped and does not replace an earlier one under the same key.
    if (!ok) continue;
    // The limit counts bytes: with 5, "abcdefg" becomes "abcde". Zero or a negative limit turns
    // the cut off.
    if (limit > 0 && static_cast<uint64_t>(limit) < text.size()) {
      text.resize(static_cast<size_t>(limit));
    }
    std::string key = mapper != nullptr ? mapper(kv.key()) : kv.key();
    // When two attributes end up under one key, also through the mapper, the later one in the list
    // wins.
    out.insert_or_assign(std::move(key), std::move(text));
  }
  return out;
}

// Adds the maps in argument order and skips null ones. Dots are replaced only here, so the maps
// may still hold dotted keys.
point::KVs MergeStringMapsAsTags(
    std::initializer_list<const AttributeMap*> maps) {
  point::KVs kvs;
  for (const AttributeMap* m : maps) {
    if (m == nullptr) continue;
    for (const auto& [k, v] : *m) point::AddTag(kvs, NormalizePointKey(k), v);
  }
  return kvs;
}

// Works like MergeStringMapsAsTags but adds fields; the values stay strings.
point::KVs MergeStringMapsAsFields(
    std::initializer_list<const AttributeMap*> maps) {
  point::KVs kvs;
  for (const AttributeMap* m : maps) {
    if (m == nullptr) continue;
    for (const auto& [k, v] : *m) {
      point::Add(kvs, NormalizePointKey(k), point::Value(v));
    }
  }
  return kvs;
}

// Also true for an empty ID, as there is no byte that differs from zero.
bool IsZeroID(std::string_view id) {
  return std::all_of(id.begin(), id.end(), [](char c) { return c == 0; });
}

// An empty or all-zero ID becomes the single digit "0" instead of a row of zeros. Other IDs keep
// two digits per byte, leading zeros included: the two bytes 0 and 1 give "0001".
std::string HexID(std::string_view id) {
  if (IsZeroID(id)) return "0";
  return base::HexEncode(id);
}

std::string_view SpanKindName(int kind) {
  // Negative numbers are caught before the cast to an unsigned index. Kinds outside the table,
  // such as -1 or 6, read as "unspecified".
  if (kind < 0 || static_cast<size_t>(kind) >= kSpanKinds.size()) {
    return kSpanKinds[0];
  }
  return kSpanKinds[static_cast<size_t>(kind)];
}

// Needs the exact dotted key and returns an empty view for one not in the table. Two keys may
// share an alias: "http.method" and "http.request.method" both give "http_method".
std::string_view PublicAttributeAlias(std::string_view key) {
  for (const Alias& a : kPublicAliases) {
    if (a.key == key) return a.alias;
  }
  return {};
}

const KeySet& ExcludedProcessKeys() {
  // Built once on first use and never deleted, so the returned reference stays valid even while
  // other static objects are destroyed at exit.
  static const KeySet* const keys = new KeySet{
      "process.command_line",       "process.executable.path",
      "process.runtime.description", "process.runtime.name",
      "process.runtime.version",    "telemetry.distro.name",
      "telemetry.distro.version",   "telemetry.sdk.language",
      "telemetry.sdk.name",         "telemetry.sdk.version"};
  return *keys;
}

}  // namespace quorvane::otlp
