/*
 * Maps the model records to and from JSON through constant tables that pair each member name with
 * a pointer to the member and its flags. Writing and reading share one table per record, so the
 * two directions cannot drift apart in their names. The public overloads hand a record to the
 * generic functions, which pick the table by the record's type through JsonRecordOf. Batch text
 * takes a path of its own, straight from text to record, while other text is first parsed into a
 * tree under a depth limit.
 */
#include "src/model/json.h"

#include <utility>

#include "src/base/json/parse.h"
#include "src/base/json/reader.h"
#include "src/base/json/record.h"

namespace quorvane::model {

namespace json = base::json;
using json::Field;
using json::kBytes;
using json::kOmitEmpty;

// The member tables: one row per member in declaration order, which is the
// order they are written in. Names match exactly or else without regard to
// ASCII case, as Go's encoding/json matches them.

static constexpr auto kSourceJson = json::Record<Source>(
    "Source", "model.Source", json::Case::kFold, Field("type", &Source::type),
    Field("config", &Source::config));

// The id, name and url are written even when empty; the flagged members are not. A destination
// with only the id "b" becomes {"id":"b","name":"","url":""}.
static constexpr auto kDestinationJson = json::Record<Destination>(
    "Destination", "model.Destination", json::Case::kFold,
    Field("id", &Destination::id), Field("name", &Destination::name),
    Field("url", &Destination::url),
    Field("token", &Destination::token, kOmitEmpty),
    Field("type", &Destination::type, kOmitEmpty),
    Field("config", &Destination::config, kOmitEmpty));

// Condition trees deeper than this are refused while reading: a valid tree
// has at most kMaxConditionDepth group levels, and every operation on a tree
// recurses once per level.
static constexpr auto kRouteConditionJson =
    json::Record<RouteCondition>(
        "RouteCondition", "model.RouteCondition", json::Case::kFold,
        Field("tag", &RouteCondition::tag, kOmitEmpty),
        Field("operator", &RouteCondition::op, kOmitEmpty),
        Field("value", &RouteCondition::value, kOmitEmpty),
        Field("match", &RouteCondition::match, kOmitEmpty),
        Field("conditions", &RouteCondition::conditions, kOmitEmpty))
        .WithMaxNesting(100, "condition tree");

// An empty destination_id is still written beside the list, so a rule with only the list begins
// {"destination_id":"","destination_ids":[...]} when it has no value.
static constexpr auto kRouteRuleJson = json::Record<RouteRule>(
    "RouteRule", "model.RouteRule", json::Case::kFold,
    Field("value", &RouteRule::value, kOmitEmpty),
    Field("destination_id", &RouteRule::destination_id),
    Field("destination_ids", &RouteRule::destination_ids, kOmitEmpty),
    Field("when", &RouteRule::when, kOmitEmpty));

// The rules have no omit flag, so an absent list is written as null and an empty one as [], and
// the text keeps the two apart.
static constexpr auto kRoutingJson = json::Record<Routing>(
    "Routing", "model.Routing", json::Case::kFold,
    Field("tag", &Routing::tag, kOmitEmpty), Field("rules", &Routing::rules));

// Row order is output order: worker_ids and ack_policy precede the id. Moving a row changes the
// bytes written for each flow, though not which texts can be read.
static constexpr auto kFlowJson = json::Record<Flow>(
    "Flow", "model.Flow", json::Case::kFold,
    Field("worker_ids", &Flow::worker_ids, kOmitEmpty),
    Field("ack_policy", &Flow::ack_policy, kOmitEmpty), Field("id", &Flow::id),
    Field("name", &Flow::name), Field("source", &Flow::source),
    Field("pipelines", &Flow::pipelines),
    Field("destination_id", &Flow::destination_id),
    Field("destination_ids", &Flow::destination_ids, kOmitEmpty),
    Field("routing", &Flow::routing, kOmitEmpty),
    Field("queue_bytes", &Flow::queue_bytes), Field("enabled", &Flow::enabled),
    Field("revision", &Flow::revision));

// Both maps are left out when empty, while flow and destination are written in full even when they
// hold nothing but zero values.
static constexpr auto kVersionJson = json::Record<Version>(
    "Version", "model.Version", json::Case::kFold,
    Field("flow", &Version::flow), Field("destination", &Version::destination),
    Field("route_destinations", &Version::route_destinations, kOmitEmpty),
    Field("destinations", &Version::destinations, kOmitEmpty));

// The kBytes flag turns data into base64 text, "hi" into "aGk=". Without an omit flag, absent data
// is written as null and present but empty data as "".
static constexpr auto kBatchJson = json::Record<Batch>(
    "Batch", "model.Batch", json::Case::kFold,
    Field("cursor_key", &Batch::cursor_key, kOmitEmpty),
    Field("next_cursor", &Batch::next_cursor, kOmitEmpty),
    Field("format", &Batch::format), Field("category", &Batch::category),
    Field("data", &Batch::data, kBytes),
    Field("tags", &Batch::tags, kOmitEmpty),
    Field("received_at", &Batch::received_at));

// The two flags on payload combine: bytes are written as base64, and an item without any has no
// payload member at all, unlike a batch's data.
static constexpr auto kItemJson = json::Record<Item>(
    "Item", "model.Item", json::Case::kFold,
    Field("worker_id", &Item::worker_id, kOmitEmpty),
    Field("receipt", &Item::receipt, kOmitEmpty),
    Field("cursor_key", &Item::cursor_key, kOmitEmpty), Field("id", &Item::id),
    Field("flow_id", &Item::flow_id), Field("version_id", &Item::version_id),
    Field("state", &Item::state), Field("category", &Item::category),
    Field("payload", &Item::payload, kBytes | kOmitEmpty),
    Field("error", &Item::error, kOmitEmpty),
    Field("attempts", &Item::attempts), Field("created_at", &Item::created_at),
    Field("destination_id", &Item::destination_id, kOmitEmpty));

// No member is omitted here: zero counters and an empty last_error are written too, so the set of
// members in the text is fixed.
static constexpr auto kStatsJson = json::Record<Stats>(
    "Stats", "model.Stats", json::Case::kFold, Field("id", &Stats::id),
    Field("pending", &Stats::pending), Field("failed", &Stats::failed),
    Field("bytes", &Stats::bytes), Field("received", &Stats::received),
    Field("sent", &Stats::sent), Field("dropped", &Stats::dropped),
    Field("last_sent", &Stats::last_sent),
    Field("last_error", &Stats::last_error));

static constexpr auto kDestinationStatsJson = json::Record<DestinationStats>(
    "DestinationStats", "model.DestinationStats", json::Case::kFold,
    Field("destination_id", &DestinationStats::destination_id),
    Field("sent", &DestinationStats::sent),
    Field("last_sent", &DestinationStats::last_sent));

// A name repeated within one table stops the build here. A new table is covered only once it is
// added to this list.
static_assert(kSourceJson.UniqueNames() && kDestinationJson.UniqueNames() &&
              kRouteConditionJson.UniqueNames() &&
              kRouteRuleJson.UniqueNames() && kRoutingJson.UniqueNames() &&
              kFlowJson.UniqueNames() && kVersionJson.UniqueNames() &&
              kBatchJson.UniqueNames() && kItemJson.UniqueNames() &&
              kStatsJson.UniqueNames() && kDestinationStatsJson.UniqueNames());

// Found by argument-dependent lookup from the generic readers and writers.
static constexpr const auto& JsonRecordOf(const Source*) { return kSourceJson; }
// The pointer parameter carries only a type for overload resolution; it has no name and is never
// read. The overloads must stay in the namespace of the records, or argument-dependent lookup
// would not find them. Each returns a reference, so no table is copied.
static constexpr const auto& JsonRecordOf(const Destination*) {
  return kDestinationJson;
}
static constexpr const auto& JsonRecordOf(const RouteCondition*) {
  return kRouteConditionJson;
}
static constexpr const auto& JsonRecordOf(const RouteRule*) {
  return kRouteRuleJson;
}
static constexpr const auto& JsonRecordOf(const Routing*) {
  return kRoutingJson;
}
static constexpr const auto& JsonRecordOf(const Flow*) { return kFlowJson; }
static constexpr const auto& JsonRecordOf(const Version*) {
  return kVersionJson;
}
static constexpr const auto& JsonRecordOf(const Batch*) { return kBatchJson; }
static constexpr const auto& JsonRecordOf(const Item*) { return kItemJson; }
static constexpr const auto& JsonRecordOf(const Stats*) { return kStatsJson; }
static constexpr const auto& JsonRecordOf(const DestinationStats*) {
  return kDestinationStatsJson;
}

// A new record type needs four things to work both ways: a table, a JsonRecordOf overload, and a
// WriteJson and a ReadJson overload declared in the header, which the templates there call.
void WriteJson(base::JsonWriter& w, const Source& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Destination& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const RouteCondition& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const RouteRule& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Routing& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Flow& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Version& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Batch& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Item& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Stats& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const DestinationStats& v) {
  json::WriteRecord(w, v);
}

// Reading starts from a parsed tree, so for callers that come through UnmarshalJson the depth
// limit of ParseJson has already been applied.
base::Error ReadJson(const json::Value& j, Source* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Destination* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, RouteCondition* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, RouteRule* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Routing* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Flow* out) {
  return json::ReadRecord(j, out);
}
// Only Source, Flow and Destination have a strict form; a strict read of another record does not
// compile. A flow with the key "nmae" is an error here, whereas ReadJson would drop that key.
base::Error ReadJsonStrict(const json::Value& j, Source* out) {
  return json::ReadRecordStrict(j, out);
}
base::Error ReadJsonStrict(const json::Value& j, Flow* out) {
  return json::ReadRecordStrict(j, out);
}
base::Error ReadJsonStrict(const json::Value& j, Destination* out) {
  return json::ReadRecordStrict(j, out);
}
base::Error ReadJson(const json::Value& j, Version* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Batch* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Item* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Stats* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, DestinationStats* out) {
  return json::ReadRecord(j, out);
}

// This replaces the generic template for batches, so ParseJson and ReadJson are not called from
// here. Its values and error messages must stay equal to those of that general path.
template <>
base::Result<Batch> UnmarshalJson<Batch>(std::string_view text) {
  return json::UnmarshalRecord<Batch>(text);
}

// The limit counts arrays and objects together and is enforced during parsing, before a reader
// recurses into the tree.
base::Result<json::Value> ParseJson(std::string_view text) {
  return json::Parse(text, {.max_depth = json::kDefaultMaxDepth});
}

}  // namespace quorvane::model
