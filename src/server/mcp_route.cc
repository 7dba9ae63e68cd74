// The entry of the MCP endpoint: what every request at "/mcp" must pass
// before the protocol sees it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/url.h"
#include "src/server/api_keys.h"
#include "src/server/mcp.h"
#include "src/server/server.h"

namespace quorvane::server {

namespace {

// Whether an Origin names exactly the origin the request was sent to: an
// http(s) URL whose host is the Host value, with nothing after it.
bool SameOrigin(std::string_view origin, std::string_view host) {
  base::Result<base::URL> u = base::ParseURL(origin);
  if (!u.ok()) return false;
  return (u->scheme == "http" || u->scheme == "https") && u->opaque.empty() &&
         !u->user && u->host == host && !u->host.empty() && u->path.empty() &&
         u->raw_query.empty() && !u->force_query && u->fragment.empty() &&
         origin.find('#') == std::string_view::npos;
}

// The host of a Host value or "ip:port" address, without port and
// brackets.
std::string_view HostPart(std::string_view hostport) {
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    return close == std::string_view::npos ? hostport.substr(1)
                                           : hostport.substr(1, close - 1);
  }
  const size_t colon = hostport.find(':');
  if (colon != std::string_view::npos &&
      hostport.find(':', colon + 1) == std::string_view::npos) {
    return hostport.substr(0, colon);
  }
  return hostport;
}

bool LoopbackName(std::string_view host) {
  return host == "localhost" || host == "::1" ||
         host.substr(0, 4) == "127.";
}

}  // namespace

void Server::ServeMcp(http::Request& r, http::Response& w) {
  if (!McpEnabled()) {
    http::WriteError(w, "404 page not found", 404);
    return;
  }
  if (const std::string_view origin = r.headers.Get("Origin");
      !origin.empty() && !SameOrigin(origin, r.host)) {
    http::WriteError(w, "来源校验失败", 403);
    return;
  }
  const std::vector<std::string_view> authorization =
      r.headers.Values("Authorization");
  if (authorization.size() != 1) {
    w.headers().Set("WWW-Authenticate", R"(Bearer realm="quorvane")");
    http::WriteError(w, "MCP 需要 API Key", 401);
    return;
  }
  std::optional<ApiKeyInfo> key = keys_->Authenticate(authorization[0]);
  if (!key) {
    w.headers().Set("WWW-Authenticate", R"(Bearer realm="quorvane")");
    http::WriteError(w, "API Key 无效或已过期", 401);
    return;
  }
  // A service on loopback answers only loopback names, so that a web page
  // cannot reach it by a name it controls (DNS rebinding).
  if (LoopbackName(HostPart(r.remote_addr)) &&
      !LoopbackName(HostPart(r.host))) {
    http::WriteError(w, "invalid Host header", 403);
    return;
  }
  mcp_->Serve(r, w, key->permission,
              [this](http::Request& req, http::Response& resp) {
                Protect(req, resp);
              });
}

}  // namespace quorvane::server
