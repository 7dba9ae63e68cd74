/*
 * Posts a branch of points to the Splunk HTTP event collector as JSON events, one per line, and
 * judges the collector's answer. Send passes Build and Read to SendHTTP: Build fills in the path,
 * body and headers of the request, and Read turns the answer's code into success, a permanent
 * error or a plain one. ProbeHeaders stands apart and prepares the headers for a probe from the
 * configuration alone.
 */
#include "src/destination/kinds/splunk_hec.h"

#include <fmt/format.h>

#include <string>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/destination/checks.h"
#include "src/destination/encoding.h"
#include "src/destination/error.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"
#include "src/point/kvs.h"

namespace quorvane::destination::kinds::splunk_hec {
namespace {

constexpr std::string_view kBadAnswer = "HEC 响应格式无效";
constexpr std::string_view kNoCode = "HEC 响应缺少确认码";
constexpr std::string_view kRefused = "HEC 未接受全部事件";

// The first tag with the key host wins; an ordinary field of that name is passed over. Without
// such a tag the result is empty.
std::string_view HostTag(const point::Point& pt) {
  for (const point::Field& f : pt.KVs()) {
    if (f.is_tag && f.key == "host") return point::TagText(f);
  }
  return {};
}

base::Error Build(const SendCall& call, HttpParts* parts) {
  const base::json::Value& config = call.destination.config;
  AppendPath(&parts->url, "/services/collector/event");
  const std::string_view index = kind::String(config, "index");
  const std::string_view sourcetype = kind::String(config, "sourcetype");
  base::JsonWriter w;
  for (const point::Point& pt : call.points) {
    w.BeginObject();
    w.Key("event");
    // Writes the whole record as the value of the event key just opened, so nothing may come
    // between the two.
    Record(pt, call.category).Write(w);
    w.StringMember("host", HostTag(pt));
    // An empty index or sourcetype is left out rather than sent as "", which lets the collector
    // apply the defaults of its token.
    if (!index.empty()) w.StringMember("index", index);
    w.StringMember("source", pt.Name());
    if (!sourcetype.empty()) w.StringMember("sourcetype", sourcetype);
    // The collector takes seconds, so 1700000000500000000 ns becomes 1700000000.5.
    w.DoubleMember("time", static_cast<double>(pt.UnixNano()) / 1e9);
    w.EndObject();
    // Finish yields the text of one event, and the same writer then starts the next point's
    // object.
    QV_ASSIGN_OR_RETURN(std::string line, w.Finish());
    parts->body += line;
    parts->body += '\n';
  }
  parts->content_type = "application/json";
  parts->headers.push_back(
      {"Authorization",
       fmt::format("Splunk {}",
                   RecordOrSetting(call.destination.token, config, "token"))});
  return base::Error();
}

// Codes 8 and 9 are the collector's own passing conditions (server busy).
base::Error Read(const SendCall&, std::string_view answer) {
  base::Result<base::json::Value> doc = base::json::Parse(answer);
  if (!doc.ok() || !doc->is_object()) {
    return base::Error::New(std::string(kBadAnswer));
  }
  const base::json::Value* code = doc->Find("code");
  // An explicit null counts as a missing code, not as a malformed one.
  if (code == nullptr || code->is_null()) {
    return base::Error::New(std::string(kNoCode));
  }
  // A code given as the string "0" is rejected here and never read as success.
  if (code->kind() != base::json::Kind::kInt64) {
    return base::Error::New(std::string(kBadAnswer));
  }
  const int64_t c = code->int64_value();
  if (c == 0) return base::Error();
  // Code 9 gives permanent = false, while code 6, for example, gives true.
  return NewError(
      Error{.message = std::string(kRefused), .permanent = c != 8 && c != 9});
}

}  // namespace

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build, .read = &Read});
}

kind::Headers ProbeHeaders(const base::json::Value& config) {
  kind::Headers headers;
  kind::SetDestinationAuth(headers, config, "Splunk ");
  headers.Set("Authorization",
              "Splunk " + std::string(kind::String(config, "token")));
  headers.SetCustom(config);
  return headers;
}

}  // namespace quorvane::destination::kinds::splunk_hec
