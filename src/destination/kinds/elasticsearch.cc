/*
 * Delivers points through the Elasticsearch bulk API and judges the answer. Send gives SendHTTP
 * two callbacks: Build writes an action line and a document line for each point, and Read checks
 * the reply, because a bulk request can succeed as a whole while single documents are refused.
 * Both depend on call.points, since Read compares the number of answered items with the number of
 * points sent.
 */
#include "src/destination/kinds/elasticsearch.h"

#include <string>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"
#include "src/point/kvs.h"
#include "src/point/text.h"

namespace quorvane::destination::kinds::elasticsearch {
namespace {

constexpr std::string_view kBadAnswer = "Bulk 响应格式无效";
constexpr std::string_view kNotAllAcknowledged = "Bulk 未确认全部文档";
constexpr std::string_view kRefused = "Bulk 响应包含未成功的文档";

// Returns the first field with the key when a point has several, and null when it has none.
const point::Field* FirstKV(const point::Point& pt, std::string_view key) {
  for (const point::Field& f : pt.KVs()) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

base::Error Build(const SendCall& call, HttpParts* parts) {
  const base::json::Value& config = call.destination.config;
  AppendPath(&parts->url, "/_bulk");
  const std::string_view action = kind::String(config, "bulk_action", "index");
  const std::string_view index = kind::String(config, "index", "quorvane");
  const std::string_view id_key = kind::String(config, "id_key");
  // One writer serves both lines of every point. Finish is taken after each line, so they come out
  // as separate JSON values and not as one document.
  base::JsonWriter w;
  for (const point::Point& pt : call.points) {
    w.BeginObject();
    w.Key(action);
    w.BeginObject();
    // A point without the field, or an empty id_key, gets no _id and the server assigns one. A
    // retried batch then stores such documents again, while with the index action a fixed _id
    // overwrites the earlier copy.
    if (const point::Field* id =
            id_key.empty() ? nullptr : FirstKV(pt, id_key)) {
      w.StringMember("_id", point::ValueText(point::Raw(*id)));
    }
    w.StringMember("_index", index);
    w.EndObject();
    w.EndObject();
    QV_ASSIGN_OR_RETURN(std::string line, w.Finish());
    parts->body += line;
    parts->body += '\n';
    Record(pt, call.category).Write(w);
    QV_ASSIGN_OR_RETURN(std::string doc_line, w.Finish());
    parts->body += doc_line;
    // The bulk format needs a line end after the last line too, so it is added here and not used
    // as a separator.
    parts->body += '\n';
  }
  parts->content_type = "application/x-ndjson";
  return base::Error();
}

// An integer-valued JSON number.
bool IntegerStatus(const base::json::Value& v, int64_t* out) {
  if (v.kind() == base::json::Kind::kInt64) {
    *out = v.int64_value();
    return true;
  }
  return false;
}

// The bulk answer acknowledges document by document; one refused document
// fails the branch, which is retried whole when any refusal is passing.
base::Error Read(const SendCall& call, std::string_view answer) {
  base::Result<base::json::Value> doc = base::json::Parse(answer);
  if (!doc.ok() || !doc->is_object()) {
    return base::Error::New(std::string(kBadAnswer));
  }
  // A missing or null "errors" counts as false; any other non-boolean makes the answer invalid.
  bool errors = false;
  if (const base::json::Value* e = doc->Find("errors");
      e != nullptr && !e->is_null()) {
    if (!e->is_bool()) return base::Error::New(std::string(kBadAnswer));
    errors = e->bool_value();
  }
  size_t count = 0;
  bool passing = false;
  if (const base::json::Value* items = doc->Find("items");
      items != nullptr && !items->is_null()) {
    if (!items->is_array()) return base::Error::New(std::string(kBadAnswer));
    for (const base::json::Value& item : items->array()) {
      if (!item.is_object()) return base::Error::New(std::string(kBadAnswer));
      for (const auto& [action, result] : item.object()) {
        if (result.is_null()) continue;
        if (!result.is_object()) {
          return base::Error::New(std::string(kBadAnswer));
        }
        const base::json::Value* status = result.Find("status");
        // An item without a status still counts as answered; it just can't mark the failure as
        // passing.
        if (status == nullptr || status->is_null()) continue;
        int64_t code = 0;
        if (!IntegerStatus(*status, &code)) {
          return base::Error::New(std::string(kBadAnswer));
        }
        if (code == 429 || code >= 500) passing = true;
      }
      // Counts items, not the actions inside them, so that the total can be compared with the
      // points sent.
      ++count;
    }
  }
  // Tested before `errors`, so a short answer is reported as unconfirmed even if it also lists
  // refusals. For 3 points and 2 items the batch fails without being marked permanent.
  if (count != call.points.size()) {
    return base::Error::New(std::string(kNotAllAcknowledged));
  }
  // Statuses 400 and 429 together give a retryable error, because 429 may pass; 400 alone gives a
  // permanent one. The statuses matter only when `errors` is true.
  if (errors) {
    return NewError(
        Error{.message = std::string(kRefused), .permanent = !passing});
  }
  return base::Error();
}

}  // namespace

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build, .read = &Read});
}

}  // namespace quorvane::destination::kinds::elasticsearch
