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

// The JSON text of a record. Fails only for a non-finite number inside a
// configuration map, which no parsed input holds.
template <typename T>
base::Result<std::string> MarshalJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Finish();
}

// Parses one JSON document (nesting past base::json's depth limit is
// refused before anything is built) into a record. The decoder of every
// join request, sync report, plan and stored state.
base::Result<base::json::Value> ParseJson(std::string_view text);

template <typename T>
base::Result<T> UnmarshalJson(std::string_view text) {
  QV_ASSIGN_OR_RETURN(base::json::Value j, ParseJson(text));
  T out;
  QV_RETURN_IF_ERROR(ReadJson(j, &out));
  return out;
}

}  // namespace quorvane::cluster
