/*
 * Maps the cluster's records to JSON and back by means of constant member tables. Each table lists
 * a record's keys and member pointers, a JsonRecordOf overload ties the record type to its table,
 * and the ReadJson and WriteJson functions at the end hand over to the generic record reader and
 * writer. Nested model records and source states have no table of the cluster's own and pass
 * through Codec specializations, which must be declared before the tables that use them. The
 * tables are compile-time constants, so there is no shared mutable state.
 */
#include "src/cluster/json.h"

#include "src/base/json/record.h"
#include "src/model/json.h"
#include "src/source/manager.h"

// The configuration model keeps its member tables to itself; its records
// nest here through its own readers and writers.
namespace quorvane::base::json {

// Adapts model::ReadJson and model::WriteJson to the interface of Codec. T is a small tag type
// that supplies the record type as Record and its display name as kGoType. IsEmpty answers false
// even for a default record, so such a record does not count as empty.
template <typename T>
struct ModelCodec {
  static std::string TypeName(unsigned) { return std::string(T::kGoType); }
  static bool IsEmpty(const typename T::Record&) { return false; }
  // The context is not passed on, so nothing that the outer read keeps in it affects the model's
  // reader. This fits the header's rule that model records inside a strictly read report are still
  // read the lenient way.
  static Error Read(Ctx&, const Value& v, typename T::Record* out, unsigned) {
    return model::ReadJson(v, out);
  }
  static void Write(JsonWriter& w, const typename T::Record& v, unsigned) {
    model::WriteJson(w, v);
  }
};

// These tags hold no data: each pairs a model record with its name for ModelCodec. A further model
// record needs a tag here and a Codec specialization below.
struct VersionName {
  using Record = model::Version;
  static constexpr std::string_view kGoType = "model.Version";
};
struct ItemName {
  using Record = model::Item;
  static constexpr std::string_view kGoType = "model.Item";
};
struct StatsName {
  using Record = model::Stats;
  static constexpr std::string_view kGoType = "model.Stats";
};
struct DestinationStatsName {
  using Record = model::DestinationStats;
  static constexpr std::string_view kGoType = "model.DestinationStats";
};

// The source manager writes its states; they are read here through a
// table of the same members.
struct SourceStateFields {
  std::string status;
  std::string error;
  int64_t since = 0;
};
// Used for reading only, since Codec<source::State>::Write calls the source manager's writer. The
// keys must therefore be kept equal to those that writer produces, or a state would not survive
// being written and read back.
inline constexpr auto kSourceStateJson = Record<SourceStateFields>(
    "State", "source.State", Case::kFold,
    Field("status", &SourceStateFields::status),
    Field("error", &SourceStateFields::error, kOmitEmpty),
    Field("since", &SourceStateFields::since));
constexpr const auto& JsonRecordOf(const SourceStateFields*) {
  return kSourceStateJson;
}

// Reads through SourceStateFields and writes through the source manager. A new member of
// source::State needs a field and a row above as well as a place in both copies in Read.
template <>
struct Codec<source::State> {
  static std::string TypeName(unsigned) { return "source.State"; }
  static bool IsEmpty(const source::State&) { return false; }
  static Error Read(Ctx& c, const Value& v, source::State* out, unsigned) {
    // The copy starts from what *out holds and is moved back only after a successful read, so an
    // error leaves *out as it was.
    SourceStateFields fields{out->status, out->error, out->since};
    QV_RETURN_IF_ERROR(ReadRecord(c, v, &fields));
    *out = source::State{.status = std::move(fields.status),
                         .error = std::move(fields.error),
                         .since = fields.since};
    return Error();
  }
  static void Write(JsonWriter& w, const source::State& v, unsigned) {
    source::WriteJson(w, v);
  }
};

// C++ requires an explicit specialization to be declared before the first use that would
// instantiate the general template for the same type, so these have to stay above the cluster's
// tables.
template <>
struct Codec<model::Version> : ModelCodec<VersionName> {};
template <>
struct Codec<model::Item> : ModelCodec<ItemName> {};
template <>
struct Codec<model::Stats> : ModelCodec<StatsName> {};
template <>
struct Codec<model::DestinationStats> : ModelCodec<DestinationStatsName> {};

}  // namespace quorvane::base::json

namespace quorvane::cluster {

namespace json = base::json;
using json::Field;
using json::kOmitEmpty;

// The member tables: one row per member in declaration order, which is the
// order they are written in.

static constexpr auto kJoinJson = json::Record<Join>(
    "Join", "cluster.Join", json::Case::kFold, Field("id", &Join::id),
    Field("name", &Join::name), Field("token", &Join::token),
    Field("hostname", &Join::hostname));

// The credential is written as it is held in the record, so JSON made from an Identity has to be
// handled with the same care as the credential itself.
static constexpr auto kIdentityJson = json::Record<Identity>(
    "Identity", "cluster.Identity", json::Case::kFold,
    Field("id", &Identity::id), Field("manager_id", &Identity::manager_id),
    Field("credential", &Identity::credential));

// Cursor has no ReadJson or WriteJson of its own in this namespace; the table serves records that
// contain a cursor, which reach it through JsonRecordOf.
static constexpr auto kCursorJson = json::Record<Cursor>(
    "Cursor", "cluster.Cursor", json::Case::kFold,
    Field("epoch", &Cursor::epoch), Field("identity", &Cursor::identity),
    Field("value", &Cursor::value));

// With diagnostic, error and items empty, only the key "done" is written; it has no kOmitEmpty, so
// the outcome is stated even when nothing else is.
static constexpr auto kResultJson = json::Record<Result>(
    "Result", "cluster.Result", json::Case::kFold,
    Field("diagnostic", &Result::diagnostic, kOmitEmpty),
    Field("error", &Result::error, kOmitEmpty),
    Field("items", &Result::items, kOmitEmpty), Field("done", &Result::done));

// Reports are also read by ReadJsonStrict, so these rows are the full list of keys a manager
// accepts from a worker. A worker that sends a new key to a manager whose table lacks it has the
// whole report refused, so the manager has to learn a key first.
static constexpr auto kReportJson = json::Record<Report>(
    "Report", "cluster.Report", json::Case::kFold,
    Field("inflight_inputs", &Report::inflight_inputs),
    Field("recheck", &Report::recheck), Field("attempted", &Report::attempted),
    Field("instance", &Report::instance), Field("sequence", &Report::sequence),
    Field("sample_at", &Report::sample_at),
    Field("hostname", &Report::hostname), Field("version", &Report::version),
    Field("protocol", &Report::protocol), Field("healthy", &Report::healthy),
    Field("ready", &Report::ready), Field("drained", &Report::drained),
    Field("stopped", &Report::stopped),
    Field("queue_limit", &Report::queue_limit),
    Field("installed", &Report::installed), Field("errors", &Report::errors),
    Field("released", &Report::released), Field("active", &Report::active),
    Field("failures", &Report::failures), Field("stats", &Report::stats),
    Field("sources", &Report::sources), Field("targets", &Report::targets),
    Field("cursors", &Report::cursors),
    Field("results", &Report::results, kOmitEmpty));

// An empty cursor leaves its key out altogether, so a reader has to take a missing "cursor" as
// none.
static constexpr auto kAssignmentJson = json::Record<Assignment>(
    "Assignment", "cluster.Assignment", json::Case::kFold,
    Field("version_id", &Assignment::version_id),
    Field("version", &Assignment::version), Field("epoch", &Assignment::epoch),
    Field("exclusive", &Assignment::exclusive),
    Field("identity", &Assignment::identity),
    Field("cursor", &Assignment::cursor, kOmitEmpty));

static constexpr auto kCommandJson = json::Record<Command>(
    "Command", "cluster.Command", json::Case::kFold, Field("id", &Command::id),
    Field("kind", &Command::kind), Field("item_id", &Command::item_id),
    Field("diagnostic", &Command::diagnostic, kOmitEmpty),
    Field("deadline", &Command::deadline, kOmitEmpty));

// No row has kOmitEmpty, so even a default plan is written with all nine keys. Plans are read
// leniently, so a worker tolerates keys it does not know and a new row does not break older
// workers.
static constexpr auto kPlanJson = json::Record<Plan>(
    "Plan", "cluster.Plan", json::Case::kFold,
    Field("lease_all", &Plan::lease_all), Field("recheck", &Plan::recheck),
    Field("cached_versions", &Plan::cached_versions),
    Field("ack_results", &Plan::ack_results),
    Field("manager_id", &Plan::manager_id),
    Field("lease_millis", &Plan::lease_millis),
    Field("draining", &Plan::draining),
    Field("assignments", &Plan::assignments),
    Field("commands", &Plan::commands));

static constexpr auto kTaskJson = json::Record<Task>(
    "Task", "cluster.Task", json::Case::kFold, Field("task_id", &Task::task_id),
    Field("flow_id", &Task::flow_id), Field("identity", &Task::identity),
    Field("owner_node_id", &Task::owner_node_id),
    Field("assignment_epoch", &Task::assignment_epoch),
    Field("version", &Task::version), Field("lease_until", &Task::lease_until),
    Field("cursor", &Task::cursor, kOmitEmpty));

// The latest report is nested whole, so a change to kReportJson also changes the JSON of a node
// and of the stored state that contains it.
static constexpr auto kNodeJson = json::Record<Node>(
    "Node", "cluster.Node", json::Case::kFold, Field("recheck", &Node::recheck),
    Field("id", &Node::id), Field("name", &Node::name),
    Field("hostname", &Node::hostname), Field("labels", &Node::labels),
    Field("local", &Node::local), Field("assign", &Node::assign),
    Field("draining", &Node::draining), Field("removed", &Node::removed),
    Field("operation_id", &Node::operation_id, kOmitEmpty),
    Field("last_seen", &Node::last_seen), Field("online", &Node::online),
    Field("ready", &Node::ready), Field("report", &Node::report));

// The keys of this table and the next two belong to the persisted state. Matching ignores ASCII
// case, so "JoinHash" is also found as "joinhash" but not as "join_hash"; because unknown keys are
// ignored, renaming a row would silently drop the value from states already stored.
static constexpr auto kSavedNodeJson = json::Record<SavedNode>(
    "savedNode", "cluster.savedNode", json::Case::kFold,
    Field("Node", &SavedNode::node),
    Field("Credential", &SavedNode::credential),
    Field("JoinHash", &SavedNode::join_hash),
    Field("Assigned", &SavedNode::assigned, kOmitEmpty),
    Field("AssignedAt", &SavedNode::assigned_at, kOmitEmpty));

static constexpr auto kJoinTokenJson = json::Record<JoinTokenRecord>(
    "joinToken", "cluster.joinToken", json::Case::kFold,
    Field("Hash", &JoinTokenRecord::hash),
    Field("Until", &JoinTokenRecord::until),
    Field("UsedBy", &JoinTokenRecord::used_by));

// The root of the persisted state. The row order is the order of the written text, so moving a row
// changes the bytes even though it can still be read.
static constexpr auto kStateJson = json::Record<State>(
    "state", "cluster.state", json::Case::kFold,
    Field("Commands", &State::commands), Field("ID", &State::id),
    Field("Nodes", &State::nodes), Field("Tokens", &State::tokens),
    Field("Tasks", &State::tasks), Field("Audit", &State::audit));

// Two rows with the same key in one table would make reading ambiguous and write the key twice, so
// that stops the build. A new table has to be added to this list by hand to be checked.
static_assert(kJoinJson.UniqueNames() && kIdentityJson.UniqueNames() &&
              kCursorJson.UniqueNames() && kResultJson.UniqueNames() &&
              kReportJson.UniqueNames() && kAssignmentJson.UniqueNames() &&
              kCommandJson.UniqueNames() && kPlanJson.UniqueNames() &&
              kTaskJson.UniqueNames() && kNodeJson.UniqueNames() &&
              kSavedNodeJson.UniqueNames() && kJoinTokenJson.UniqueNames() &&
              kStateJson.UniqueNames());

// The pointer is never read; its type alone selects the overload. The return types are deduced, so
// these definitions have to come after the tables and before the functions that need them.
static constexpr const auto& JsonRecordOf(const Join*) { return kJoinJson; }
static constexpr const auto& JsonRecordOf(const Identity*) {
  return kIdentityJson;
}
static constexpr const auto& JsonRecordOf(const Cursor*) { return kCursorJson; }
static constexpr const auto& JsonRecordOf(const Result*) { return kResultJson; }
static constexpr const auto& JsonRecordOf(const Report*) { return kReportJson; }
static constexpr const auto& JsonRecordOf(const Assignment*) {
  return kAssignmentJson;
}
static constexpr const auto& JsonRecordOf(const Command*) {
  return kCommandJson;
}
static constexpr const auto& JsonRecordOf(const Plan*) { return kPlanJson; }
static constexpr const auto& JsonRecordOf(const Task*) { return kTaskJson; }
static constexpr const auto& JsonRecordOf(const Node*) { return kNodeJson; }
static constexpr const auto& JsonRecordOf(const SavedNode*) {
  return kSavedNodeJson;
}
static constexpr const auto& JsonRecordOf(const JoinTokenRecord*) {
  return kJoinTokenJson;
}
static constexpr const auto& JsonRecordOf(const State*) { return kStateJson; }

// The writers differ only in the record type, through which WriteRecord finds the table. Records
// without a function here, such as Cursor or SavedNode, are written only as part of another one.
void WriteJson(base::JsonWriter& w, const Join& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Identity& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Report& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Result& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Plan& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Assignment& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Command& v) {
  json::WriteRecord(w, v);
}
void WriteJson(base::JsonWriter& w, const Task& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const Node& v) { json::WriteRecord(w, v); }
void WriteJson(base::JsonWriter& w, const State& v) { json::WriteRecord(w, v); }

// The lenient readers: unknown keys are skipped, which lets plans and stored states carry keys
// that this table does not have. The Error has to be checked before *out is used.
base::Error ReadJson(const json::Value& j, Join* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Identity* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Report* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Result* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Plan* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Task* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, Node* out) {
  return json::ReadRecord(j, out);
}
base::Error ReadJson(const json::Value& j, State* out) {
  return json::ReadRecord(j, out);
}

// Only Join and Report have a strict form, as they are what a worker sends. A misspelt key such as
// "instanse" is refused here, whereas ReadJson would skip it and leave instance unset without a
// word.
base::Error ReadJsonStrict(const json::Value& j, Join* out) {
  return json::ReadRecordStrict(j, out);
}
base::Error ReadJsonStrict(const json::Value& j, Report* out) {
  return json::ReadRecordStrict(j, out);
}

}  // namespace quorvane::cluster
