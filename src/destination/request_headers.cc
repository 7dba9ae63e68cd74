/*
 * Builds the header map in order of precedence: credentials first, then the configured headers
 * written over them.
 */
#include "src/destination/request_headers.h"

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/kind/config.h"

namespace quorvane::destination {

std::map<std::string, std::string> RequestHeaders(
    const model::Destination& d) {
  std::map<std::string, std::string> headers;
  const std::string_view username = kind::String(d.config, "username");
  const std::string_view token =
      !d.token.empty() ? std::string_view(d.token)
                       : kind::String(d.config, "token");
  if (!username.empty()) {
    // User "u" with password "p" is joined as "u:p" and sent as "Basic dTpw".
    std::string pair(username);
    pair += ':';
    pair += kind::String(d.config, "password");
    std::string value = "Basic ";
    base::AppendBase64(&value, pair);
    headers["Authorization"] = std::move(value);
  } else if (!token.empty()) {
    headers["Authorization"] = "Bearer " + std::string(token);
  }
  const base::json::Value* custom = d.config.Find("headers");
  if (custom != nullptr && custom->is_object()) {
    for (const auto& [name, value] : custom->object()) {
      if (value.is_string()) {
        // The canonical spelling makes a configured "authorization" hit the same key as the
        // credentials above and replace them, instead of adding a second header.
        headers[base::CanonicalHeaderKey(name)] = value.string_value();
      }
    }
  }
  return headers;
}

}  // namespace quorvane::destination
