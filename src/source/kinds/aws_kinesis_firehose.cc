/*
 * Decodes a JSON push request whose records carry Base64 data, and answers with a JSON object that
 * echoes the request ID beside the current time in milliseconds. The push handler reads and parses
 * the body, then lets Records check its shape and append the batches before the reply is built.
 * Type errors are worded the way Go's JSON decoder words them. A failure at one of these steps
 * returns an error without a reply.
 */
#include "src/source/kinds/aws_kinesis_firehose.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json/find.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/source/adapter.h"
#include "src/source/hec.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;
using base::json::Value;

// A member as Go's decoder finds a struct field.
const Value* Member(const Value& obj, std::string_view name) {
  return base::json::FindFold(obj, name);
}

// A string member or null; another type is the decoder's type error.
base::Result<std::string> StringMember(const Value& obj, std::string_view name,
                                       std::string_view field) {
  const Value* v = Member(obj, name);
  // A missing member and an explicit null both read as the empty string, the zero value Go would
  // leave in the field.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return Error::New(fmt::format(
        "json: cannot unmarshal {} into Go struct field {} of type string",
        base::json::KindName(v->kind()), field));
  }
  return v->string_value();
}

// The request's records, one raw batch each, into `out`; its request ID.
base::Result<std::string> Records(const Adapter& a, const Value& doc,
                                  std::vector<model::Batch>& out) {
  // A null document passes as a request without an ID or records, so the reply then carries an
  // empty requestId.
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return NotObject(doc, "source.firehoseRequest");
  QV_ASSIGN_OR_RETURN(
      std::string request_id,
      StringMember(doc, "requestId", "firehoseRequest.requestId"));
  const Value* records = Member(doc, "records");
  if (records != nullptr && !records->is_null() && !records->is_array()) {
    return Error::New(
        fmt::format("json: cannot unmarshal {} into Go struct field "
                    "firehoseRequest.records "
                    "of type []source.firehoseRecord",
                    base::json::KindName(records->kind())));
  }
  // The records go to the store together: all of them or none.
  std::vector<std::string> data;
  if (records != nullptr && records->is_array()) {
    for (const Value& rec : records->array()) {
      if (rec.is_null()) {
        // A null record keeps its place as an empty string and so still gets a batch of its own.
        data.emplace_back();
        continue;
      }
      if (!rec.is_object()) return NotObject(rec, "source.firehoseRecord");
      QV_ASSIGN_OR_RETURN(
          std::string d,
          StringMember(rec, "data", "firehoseRecord.records.data"));
      data.push_back(std::move(d));
    }
  }
  // Decoding starts only after the whole list has passed the type checks, so a wrong type in a
  // late record is reported ahead of bad Base64 in an early one.
  for (const std::string& d : data) {
    QV_ASSIGN_OR_RETURN(std::string raw, base::Base64Decode(d));
    out.push_back(a.RawBatch(std::move(raw)));
  }
  return request_id;
}

}  // namespace

PushResult AwsKinesisFirehosePush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<Value> doc = base::json::Parse(*body);
  if (!doc.ok()) return PushResult{std::nullopt, doc.error()};
  base::Result<std::string> request_id = Records(call.adapter, *doc, call.out);
  if (!request_id.ok()) return PushResult{std::nullopt, request_id.error()};
  base::JsonWriter w;
  w.BeginObject();
  w.StringMember("requestId", *request_id);
  // An adapter may bring its own clock; without one the system clock stamps the reply.
  const base::Clock& now =
      call.adapter.clock != nullptr ? *call.adapter.clock : base::SystemClock();
  w.IntMember("timestamp", base::UnixMillis(now.WallNow()));
  w.EndObject();
  base::Result<std::string> reply = w.Finish();
  if (!reply.ok()) return PushResult{std::nullopt, reply.error()};
  return PushResult{std::move(*reply), Error()};
}

}  // namespace quorvane::source::kinds
