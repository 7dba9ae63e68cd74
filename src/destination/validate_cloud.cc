// The configuration rules the cloud kinds share.

#include <string>

#include "src/base/json/parse.h"
#include "src/base/url.h"
#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination {

// Refuses a query or fragment, since signed URLs carry credentials there. Host, scheme and user
// info are left to the endpoint rule in ValidateDestination.
base::Error CheckCloudEndpoint(const base::json::Value& config) {
  const std::string_view endpoint = kind::String(config, "endpoint");
  if (endpoint.empty()) return base::Error();
  base::Result<base::URL> u = base::ParseURL(endpoint);
  if (!u.ok() || !u->raw_query.empty() || !u->fragment.empty()) {
    return base::Error::New(
        "云平台 endpoint 不包含查询凭证或片段；认证使用独立字段");
  }
  return base::Error();
}

// Checks JSON syntax only, so "{" fails while any well-formed value passes. Empty means no
// credentials were given.
base::Error CheckCloudCredentials(const base::json::Value& config) {
  const std::string_view credentials =
      kind::String(config, "credentials_json");
  if (!credentials.empty() && !base::json::Parse(credentials).ok()) {
    return base::Error::New("GCP credentials_json 应为有效 JSON");
  }
  return base::Error();
}

}  // namespace quorvane::destination
