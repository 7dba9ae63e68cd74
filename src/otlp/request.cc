/*
 * Fills protobuf messages from the bodies of export requests. The binary form goes straight to the
 * protobuf parser. The JSON form is parsed into a tree, its hex identifiers are rewritten as
 * base64, and the tree is written out again as text for protobuf's own JSON mapping to read.
 */
#include "src/otlp/request.h"

#include <google/protobuf/util/json_util.h>

#include <array>
#include <string>

#include "src/base/strconv.h"
#include "src/base/hex.h"
#include "src/base/json/parse.h"
#include "src/base/json_writer.h"

namespace quorvane::otlp {
namespace {

constexpr std::array<std::string_view, 6> kIdMembers{
    "parentSpanId", "parent_span_id", "spanId", "span_id", "traceId",
    "trace_id"};

bool IsIdMember(std::string_view key) {
  for (std::string_view k : kIdMembers) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

base::Error UnmarshalProto(std::string_view body,
                           google::protobuf::Message* msg) {
  // ParseFromArray takes an int length, so the size must be tested before the cast.
  if (body.size() > static_cast<size_t>(INT32_MAX) ||
      !msg->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    return base::Error::New("protobuf: invalid wire-format data");
  }
  return base::Error();
}

void HexIDsToBase64(base::json::Value& v) {
  if (v.is_array()) {
    for (base::json::Value& e : v.array()) HexIDsToBase64(e);
    return;
  }
  if (!v.is_object()) return;
  // The names are copied first, so no iterator into the object is held while its members are
  // assigned.
  std::vector<std::string> keys;
  keys.reserve(v.size());
  for (const base::json::Member& m : v.object()) keys.push_back(m.first);
  for (const std::string& k : keys) {
    base::json::Value& member = v[k];
    if (IsIdMember(k) && member.is_string()) {
      std::optional<std::string> bytes = base::HexDecode(member.string_value());
      // For example, 16 hex digits become 8 bytes and then 12 base64 characters. Text that does
      // not decode stays as it was.
      if (bytes) member = base::json::Value(base::Base64Encode(*bytes));
      continue;
    }
    HexIDsToBase64(member);
  }
}

base::Error UnmarshalJSON(std::string_view body,
                          google::protobuf::Message* msg) {
  // The depth limit also bounds the recursion of HexIDsToBase64 below.
  QV_ASSIGN_OR_RETURN(base::json::Value tree,
                      base::json::Parse(body, {.max_depth = kMaxJsonDepth}));
  HexIDsToBase64(tree);
  base::JsonWriter w;
  base::json::WriteJsonNumbersAsWritten(w, tree);
  QV_ASSIGN_OR_RETURN(std::string text, w.Finish());
  google::protobuf::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(text, msg, opts);
  if (!status.ok()) return base::Error::New(std::string(status.message()));
  return base::Error();
}

}  // namespace quorvane::otlp
