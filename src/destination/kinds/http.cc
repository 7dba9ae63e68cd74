/*
 * Sends a batch to a configured URL. Send passes Build to SendHTTP as the callback that fills in
 * method, body and content type. Forwards and Build read the encoding with the same "ndjson"
 * default and must agree on what counts as protobuf.
 */
#include "src/destination/kinds/http.h"

#include <string>
#include <utility>

#include "src/destination/encoding.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::http {
namespace {

constexpr std::string_view kPointContentType =
    "application/protobuf; proto=com.vendelor.Point";

base::Error Build(const SendCall& call, HttpParts* parts) {
  const base::json::Value& config = call.destination.config;
  parts->method = std::string(kind::String(config, "method", "POST"));
  const std::string_view encoding = kind::String(config, "encoding", "ndjson");
  // This branch copies call.body unchanged and does not touch call.points; the other encodings are
  // produced from the points.
  if (encoding == "protobuf") {
    parts->body = std::string(call.body);
    parts->content_type = std::string(kPointContentType);
    return base::Error();
  }
  // An encoding failure is returned from here, before the body or content type is set.
  QV_ASSIGN_OR_RETURN(EncodedBody body,
                      Encode(call.points, call.category, encoding));
  parts->body = std::move(body.body);
  parts->content_type = std::string(body.content_type);
  return base::Error();
}

}  // namespace

// A protobuf body is already what the endpoint receives: it is checked on
// the wire and forwarded rather than decoded.
bool Forwards(const model::Destination& d) {
  return kind::String(d.config, "encoding", "ndjson") == "protobuf";
}

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build});
}

}  // namespace quorvane::destination::kinds::http
