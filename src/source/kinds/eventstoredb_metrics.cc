/*
 * Turns a nested JSON document into a flat set of float fields: EventstoreFetch hands the parser
 * EventstoreFields to FetchStatus, and Flatten walks the objects recursively.
 */
#include "src/source/kinds/eventstoredb_metrics.h"

#include <string>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"

namespace quorvane::source::kinds {
namespace {

void Flatten(const std::string& prefix, const base::json::Value& object,
             point::Dict& out) {
  for (const base::json::Member& m : object.object()) {
    const std::string name = prefix.empty() ? m.first : prefix + "_" + m.first;
    // A member cpu of 2 inside proc becomes proc_cpu = 2.0; strings, booleans, nulls and arrays
    // are dropped.
    if (m.second.is_number()) {
      out.insert_or_assign(name, m.second.AsDouble());
    } else if (m.second.is_object()) {
      Flatten(name, m.second, out);
    }
  }
}

}  // namespace

base::Result<point::Dict> EventstoreFields(std::string_view body) {
  QV_ASSIGN_OR_RETURN(base::json::Value doc, base::json::Parse(body));
  point::Dict fields;
  // A valid document that is not an object gives no fields rather than an error.
  if (doc.is_object()) Flatten("", doc, fields);
  return fields;
}

base::Error EventstoreFetch(Adapter& adapter, const base::Context& ctx,
                            HttpClient& client) {
  return FetchStatus(adapter, ctx, client, &EventstoreFields);
}

}  // namespace quorvane::source::kinds
