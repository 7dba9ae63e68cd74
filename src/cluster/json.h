#pragma once

// The JSON forms of the cluster records: the node protocol (snake_case keys
// in the records' member order) and the manager's persisted state (its own
// records keyed by their field names: `Commands`, `ID`, `Nodes`, `Tokens`,
// `Tasks`, `Audit`; `Node`, `Credential`, `JoinHash`, `Assigned`,
// `AssignedAt`; `Hash`, `Until`, `UsedBy`).
//
// Writing is byte-exact through base::JsonWriter; empty maps and lists that
// a record always writes come out as {} and [], absent optional lists as
// null. Reading goes through src/base/json with its depth limit, ignores
// unknown keys, matches keys exactly or else without regard to ASCII case,
// and treats null as empty.
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/result.h"
#include "src/cluster/types.h"
#include "src/model/json.h"

namespace quorvane::cluster {

void WriteJson(base::JsonWriter& w, const Join& v);
void WriteJson(base::JsonWriter& w, const Identity& v);
void WriteJson(base::JsonWriter& w, const Report& v);
void WriteJson(base::JsonWriter& w, const Result& v);
void WriteJson(base::JsonWriter& w, const Plan& v);
void WriteJson(base::JsonWriter& w, const Assignment& v);
void WriteJson(base::JsonWriter& w, const Command& v);
void WriteJson(base::JsonWriter& w, const Task& v);
void WriteJson(base::JsonWriter& w, const Node& v);
void WriteJson(base::JsonWriter& w, const State& v);

// Reads one record from a parsed value into a freshly constructed `*out`.
base::Error ReadJson(const base::json::Value& j, Join* out);
base::Error ReadJson(const base::json::Value& j, Identity* out);
base::Error ReadJson(const base::json::Value& j, Report* out);
base::Error ReadJson(const base::json::Value& j, Result* out);
base::Error ReadJson(const base::json::Value& j, Plan* out);
base::Error ReadJson(const base::json::Value& j, Task* out);
base::Error ReadJson(const base::json::Value& j, Node* out);
base::Error ReadJson(const base::json::Value& j, State* out);

// As ReadJson, refusing a key that the record does not have (json: unknown
// field "x"): what a worker sends must name only what the manager knows.
// Model records nested in a report are read as ReadJson reads them.
base::Error ReadJsonStrict(const base::json::Value& j, Join* out);
base::Error ReadJsonStrict(const base::json::Value& j, Report* out);

// MarshalJson(record) and UnmarshalJson<Record>(text) as for the model's
// records: the text is parsed with base::json's depth limit before any
// record is built. They are the decoders of every join request, report,
// plan and stored state.
using model::MarshalJson;
using model::UnmarshalJson;

}  // namespace quorvane::cluster
