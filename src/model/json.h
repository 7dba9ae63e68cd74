#pragma once

// The fixed JSON forms of the model records, used by the management API,
// the node protocol and, sealed, the store's journal.
//
// Writing is byte-exact: members in declaration order, omitted-when-empty
// members left out, absent lists and maps as null, bytes as padded base64,
// configuration maps with sorted keys and integers kept exact.
//
// Reading ignores unknown keys, matches keys exactly or else without regard
// to ASCII letter case, leaves members at their zero value for JSON null,
// and turns a value of the wrong JSON type into an error such as
//   json: cannot unmarshal string into Go struct field Flow.queue_bytes of
//   type int64
//
// Thread-safety: all functions are pure.

#include <string>
#include <string_view>

#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/result.h"
#include "src/model/model.h"

namespace quorvane::model {

// Writes one record as a JSON value into `w`.
void WriteJson(base::JsonWriter& w, const Source& v);
void WriteJson(base::JsonWriter& w, const Destination& v);
void WriteJson(base::JsonWriter& w, const RouteCondition& v);
void WriteJson(base::JsonWriter& w, const RouteRule& v);
void WriteJson(base::JsonWriter& w, const Routing& v);
void WriteJson(base::JsonWriter& w, const Flow& v);
void WriteJson(base::JsonWriter& w, const Version& v);
void WriteJson(base::JsonWriter& w, const Batch& v);
void WriteJson(base::JsonWriter& w, const Item& v);
void WriteJson(base::JsonWriter& w, const Stats& v);
void WriteJson(base::JsonWriter& w, const DestinationStats& v);

// The JSON text of a record. Fails only when a configuration map holds a
// non-finite number (which no parsed input can).
template <typename T>
base::Result<std::string> MarshalJson(const T& v) {
  base::JsonWriter w;
  WriteJson(w, v);
  return w.Finish();
}

// Reads one record from a parsed JSON value into `*out`, which should be
// freshly constructed. JSON null leaves `*out` unchanged.
base::Error ReadJson(const base::json::Value& j, Source* out);
base::Error ReadJson(const base::json::Value& j, Destination* out);
base::Error ReadJson(const base::json::Value& j, RouteCondition* out);
base::Error ReadJson(const base::json::Value& j, RouteRule* out);
base::Error ReadJson(const base::json::Value& j, Routing* out);
base::Error ReadJson(const base::json::Value& j, Flow* out);
base::Error ReadJson(const base::json::Value& j, Version* out);
base::Error ReadJson(const base::json::Value& j, Batch* out);
base::Error ReadJson(const base::json::Value& j, Item* out);
base::Error ReadJson(const base::json::Value& j, Stats* out);
base::Error ReadJson(const base::json::Value& j, DestinationStats* out);

// The same, refusing members that the record (at any level) does not have:
// for request bodies, where a misspelt key must not be dropped silently.
base::Error ReadJsonStrict(const base::json::Value& j, Source* out);
base::Error ReadJsonStrict(const base::json::Value& j, Flow* out);
base::Error ReadJsonStrict(const base::json::Value& j, Destination* out);

// Parses JSON text; a syntax error reads "json: <what is wrong>". Arrays and
// objects nested deeper than 1000 levels are refused, because copying,
// comparing and writing a tree recurse once per level:
//   json: invalid character '[' exceeded max depth
base::Result<base::json::Value> ParseJson(std::string_view text);

// Parses JSON text into a record.
template <typename T>
base::Result<T> UnmarshalJson(std::string_view text) {
  QV_ASSIGN_OR_RETURN(base::json::Value j, ParseJson(text));
  T out;
  QV_RETURN_IF_ERROR(ReadJson(j, &out));
  return out;
}

// Batches are decoded once per queued input, with data of up to tens of
// megabytes: they are read by the streaming reader, and only a document it
// refuses (malformed, or where member order would matter) by the general
// path, with the same results.
template <>
base::Result<Batch> UnmarshalJson<Batch>(std::string_view text);

}  // namespace quorvane::model
