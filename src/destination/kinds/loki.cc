/*
 * Turns a branch of points into one JSON push to Loki. Send hands the shared HTTP sender a single
 * callback, Build, which extends the URL's path and fills in the body and content type.
 */
#include "src/destination/kinds/loki.h"

#include <string>

#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/destination/encoding.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::loki {
namespace {

// One stream per point, in point order: equal label sets are not merged,
// so the push keeps the points' order within each stream.
base::Error Build(const SendCall& call, HttpParts* parts) {
  AppendPath(&parts->url, "/loki/api/v1/push");
  const std::string_view label_keys = kind::String(
      call.destination.config, "label_keys", "host,service,source_type");
  base::JsonWriter w;
  w.BeginObject();
  w.Key("streams");
  w.BeginArray();
  for (const point::Point& pt : call.points) {
    w.BeginObject();
    w.Key("stream");
    w.BeginObject();
    for (const auto& [name, value] : StreamKey(pt, label_keys)) {
      w.StringMember(name, value);
    }
    w.EndObject();
    w.Key("values");
    w.BeginArray();
    w.BeginArray();
    // Loki wants the time as a decimal string of nanoseconds; a JSON number of this size would
    // lose digits in readers that use doubles.
    w.String(base::FormatInt(pt.UnixNano()));
    w.String(Message(pt));
    w.EndArray();
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // None of the writer calls above is checked, so Finish is the one place where a writing error
  // can stop the request.
  QV_ASSIGN_OR_RETURN(parts->body, w.Finish());
  parts->content_type = "application/json";
  return base::Error();
}

}  // namespace

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build});
}

}  // namespace quorvane::destination::kinds::loki
