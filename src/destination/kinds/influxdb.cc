/*
 * Writes points to InfluxDB as line protocol over HTTP. Check makes sure the write target is
 * named, Build turns it into the path and query, and Send runs Build through SendHTTP.
 * ProbeHeaders assembles request headers from the config alone. The API version, "v2" when unset,
 * decides the path, the required keys and the authorization scheme.
 */
#include "src/destination/kinds/influxdb.h"

#include <fmt/format.h>

#include <span>

#include "src/destination/checks.h"
#include "src/destination/encoding.h"
#include "src/destination/http_family.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::influxdb {
namespace {

base::Error Build(const SendCall& call, HttpParts* parts) {
  const base::json::Value& config = call.destination.config;
  // Every value other than "v1" takes the version 2 path, the same split that Check makes.
  if (kind::String(config, "api_version", "v2") == "v1") {
    AppendPath(&parts->url, "/write");
    SetQuery(&parts->url,
             {{"db", std::string(kind::String(config, "database"))},
              {"precision", "ns"}});
  } else {
    AppendPath(&parts->url, "/api/v2/write");
    SetQuery(&parts->url,
             {{"org", std::string(kind::String(config, "org"))},
              {"bucket", std::string(kind::String(config, "bucket"))},
              {"precision", "ns"}});
    // Version 2 takes its token in its own scheme, also when it is empty.
    parts->headers.push_back(
        {"Authorization",
         fmt::format("Token {}", RecordOrSetting(call.destination.token, config,
                                                 "token"))});
  }
  // The format is fixed here and no encoding setting is consulted, so the content type can be a
  // constant.
  QV_ASSIGN_OR_RETURN(EncodedBody body,
                      Encode(call.points, call.category, "line_protocol"));
  parts->body = std::move(body.body);
  parts->content_type = "application/line-protocol";
  return base::Error();
}

}  // namespace

// The write target: a database for v1, an organisation and bucket for v2.
base::Error Check(const model::Destination& d) {
  const bool v1 = kind::String(d.config, "api_version", "v2") == "v1";
  static constexpr std::string_view kV1Keys[] = {"database"};
  static constexpr std::string_view kV2Keys[] = {"org", "bucket"};
  // The arrays differ in length and hence in type; converting both to spans gives the conditional
  // one common type. The first empty key ends the loop, so with both missing for v2 the error
  // names "org".
  for (std::string_view key : v1 ? std::span<const std::string_view>(kV1Keys)
                                 : std::span<const std::string_view>(kV2Keys)) {
    if (kind::String(d.config, key).empty()) {
      return base::Error::New(fmt::format("InfluxDB 缺少 {}", key));
    }
  }
  return base::Error();
}

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build});
}

// The order matters: the general authorization is set first, version 2 then sets its "Token" form,
// and the custom headers are applied last.
kind::Headers ProbeHeaders(const base::json::Value& config) {
  kind::Headers headers;
  kind::SetDestinationAuth(headers, config, "Bearer ");
  if (kind::String(config, "api_version", "v2") == "v2") {
    headers.Set("Authorization",
                "Token " + std::string(kind::String(config, "token")));
  }
  headers.SetCustom(config);
  return headers;
}

}  // namespace quorvane::destination::kinds::influxdb
