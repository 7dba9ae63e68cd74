// The node control endpoints: the manager's handler and the worker's
// client.

#include "src/cluster/http.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "src/base/env.h"
#include "src/base/io.h"
#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/url.h"
#include "src/cluster/manager.h"
#include "src/http/router.h"
#include "src/transport/http_client.h"
#include "src/transport/tls.h"

namespace quorvane::cluster {

using base::Error;

namespace {

// One text for oversized, malformed and unknown-key bodies alike, so the caller does not learn
// which it was.
constexpr std::string_view kInvalidRequest = "invalid node request";

// Writes `record` as the 200 answer. JsonWriter escapes HTML characters.
template <typename T>
void JsonResponse(http::Response& w, const T& record) {
  // Encoded before anything is written, so a failure cannot leave a 200 answer cut in the middle.
  base::Result<std::string> text = MarshalJson(record);
  if (!text.ok()) return;  // nothing the manager builds fails to encode
  w.headers().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(*text);
  w.Write("\n");
}

// Reads the request body into `*out`: at most `limit` bytes, one JSON value
// (what follows it is not looked at), no key the record does not have. A
// streamed body is read here, so a handler that has refused the caller
// never reads one. On failure answers 400 and returns false.
template <typename T>
bool Decode(http::Request& r, http::Response& w, size_t limit, T* out) {
  if (r.body_stream != nullptr) {
    // One byte over the limit is asked for so that an oversized body can be told from a full one:
    // for a join, 65536 bytes pass and 65537 do not.
    base::Result<std::string> body = base::ReadAtMost(*r.body_stream, limit + 1);
    if (body.ok()) {
      r.body = std::move(*body);
    } else {
      r.body_too_large = true;  // unreadable: refused like an oversized one
    }
  }
  // A body without a stream has already been read into r.body, so the limit is checked here for
  // both kinds.
  bool ok = !r.body_too_large && r.body.size() <= limit;
  if (ok) {
    size_t end = 0;
    base::Result<base::json::Value> v = base::json::ParseFirst(r.body, &end);
    ok = v.ok() && ReadJsonStrict(*v, out).ok();
  }
  if (!ok) http::WriteError(w, kInvalidRequest, 400);
  return ok;
}

// The credential of an "Authorization" value: what follows exactly
// "Bearer ", else the whole value.
std::string_view Credential(std::string_view authorization) {
  // The match is case-sensitive: "Bearer abc" gives "abc", while "bearer abc" comes back whole.
  // The result is a view into the argument, so callers copy it if they keep it.
  constexpr std::string_view kBearer = "Bearer ";
  if (authorization.substr(0, kBearer.size()) == kBearer) {
    return authorization.substr(kBearer.size());
  }
  return authorization;
}

}  // namespace

// Builds one router for both endpoints and wraps it in the certificate check. The routes capture
// this, so the manager must outlive the handler; the router is shared by every copy of the
// returned function.
http::Handler Manager::Handler(bool require_client_certificate) {
  auto router = std::make_shared<http::Router>();
  (void)router->Handle("POST " + std::string(kJoinPath),
                       [this](http::Request& r, http::Response& w) {
                         cluster::Join join;
                         if (!Decode(r, w, kMaxJoinRequestBytes, &join)) return;
                         base::Result<Identity> identity = Join(
                             join.id, join.name, join.token, join.hostname);
                         if (!identity.ok()) {
                           http::WriteError(w, "join rejected", 401);
                           return;
                         }
                         JsonResponse(w, *identity);
                       });
  (void)router->Handle(
      "POST " + std::string(kSyncPath),
      [this](http::Request& r, http::Response& w) {
        // The same identity is used twice: Authenticate checks it before the body is read, then
        // Sync receives it with the report.
        Identity identity;
        identity.id = std::string(r.headers.Get("X-Worker-ID"));
        identity.credential =
            std::string(Credential(r.headers.Get("Authorization")));
        // The body of an unknown worker is never read.
        if (!Authenticate(identity.id, identity.credential)) {
          http::WriteError(w, "worker credential rejected", 401);
          return;
        }
        Report report;
        if (!Decode(r, w, kMaxNodeRequestBytes, &report)) return;
        base::Result<Plan> plan = Sync(identity, std::move(report));
        // The credential passed the check above, so a refusal here gets 409 instead of 401, and
        // the worker can tell the two apart by status alone.
        if (!plan.ok()) {
          http::WriteError(w, "worker sync rejected", 409);
          return;
        }
        JsonResponse(w, *plan);
      });
  return [router, require_client_certificate](http::Request& r,
                                              http::Response& w) {
    // Checked before routing, so it covers joins and unknown paths too. Both conditions must hold:
    // a plain HTTP request is refused whatever peer_verified says.
    if (require_client_certificate && !(r.tls && r.peer_verified)) {
      http::WriteError(w, "worker client certificate required", 401);
      return;
    }
    router->Serve(r, w);
  };
}

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string h(host);
  unsigned char v4[4];
  // A valid IPv4 address is settled here by its first byte; only other text goes on to the IPv6
  // parse.
  if (inet_pton(AF_INET, h.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, h.c_str(), v6) != 1) return false;
  static constexpr unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0,    0,
                                                0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 16, kLoopback)) return true;
  // An IPv4 address written in IPv6 form is that IPv4 address.
  return std::equal(v6, v6 + 12, kMapped) && v6[12] == 127;
}

// Checks run from cheap to costly: the URL's shape, then its scheme, then the certificate files. A
// bad URL is therefore reported before any file is read.
base::Result<std::unique_ptr<Client>> NewClient(
    std::string_view manager_url, std::string_view ca_file,
    std::string_view cert_file, std::string_view key_file,
    std::chrono::milliseconds timeout) {
  base::Result<base::URL> parsed = base::ParseURL(manager_url);
  if (!parsed.ok() || parsed->host.empty() || parsed->user.has_value() ||
      !parsed->raw_query.empty() || parsed->force_query ||
      !parsed->fragment.empty() || manager_url.find('#') != std::string::npos) {
    return Error(ErrManagerURL);
  }
  const bool https = parsed->scheme == "https";
  // Any scheme other than https and http ends here as well, even with a loopback host.
  if (!https &&
      !(parsed->scheme == "http" && LoopbackHost(parsed->Hostname()))) {
    return Error(ErrManagerScheme);
  }

  // The file names are passed under the setting names that transport::TLS reads, so the manager
  // connection shares the loader of the other TLS settings.
  base::json::Value config = base::json::Value::MakeObject();
  if (!ca_file.empty()) {
    config.Set("tls_ca", base::json::Value(std::string(ca_file)));
  }
  if (!cert_file.empty() || !key_file.empty()) {
    if (cert_file.empty()) {
      // The missing half fails as reading it would.
      base::Result<std::string> none = base::Env::Default()->ReadFile("");
      return none.ok() ? Error::New("tls: certificate file missing")
                       : none.error();
    }
    config.Set("tls_cert", base::json::Value(std::string(cert_file)));
    // A missing key file is not caught here: the empty name is passed on to transport::TLS.
    config.Set("tls_key", base::json::Value(std::string(key_file)));
  }
  base::Result<transport::TlsSettings> tls = transport::TLS(config, false);
  if (!tls.ok()) {
    // Only a CA file without a usable certificate gets the manager's own text; other load errors
    // pass through unchanged.
    if (base::Is(tls.error(), transport::ErrInvalidCA)) {
      return Error(ErrManagerCA);
    }
    return tls.error();
  }

  transport::HttpClientOptions options;
  options.timeout = timeout;
  options.tls = tls->WithSystemRoots();
  // The cut at kMaxNodeReplyBytes is made by each request, so a longer
  // reply fails to decode rather than to transfer.
  options.max_response_bytes = kMaxNodeReplyBytes + 1;
  options.max_idle = 2;
  std::string url(manager_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The constructor is private and open to this function as a friend, so std::make_unique could
  // not call it.
  return std::unique_ptr<Client>(
      new Client(std::move(url),
                 std::make_shared<transport::HttpClient>(std::move(options))));
}

Client::Client(std::string url, std::shared_ptr<transport::HttpClient> http)
    : url_(std::move(url)), http_(std::move(http)) {}

// Shared by joins and syncs through Call, which encodes the request before it and decodes the
// reply after it. Nothing is retried here; one call makes one request.
base::Result<std::string> Client::Exchange(const base::Context& ctx,
                                           std::string_view path,
                                           std::string_view body,
                                           const Identity& identity) const {
  transport::HttpRequest req;
  req.method = "POST";
  req.url = url_ + std::string(path);
  req.headers = {{"Content-Type", "application/json"},
                 {"X-Worker-ID", identity.id},
                 {"Authorization", "Bearer " + identity.credential}};
  req.body = std::string(body);
  req.read_body_bytes = kMaxNodeReplyBytes;
  base::Result<transport::HttpResponse> resp = http_->Do(ctx, req);
  if (!resp.ok()) return Error(ErrManagerUnreachable);
  // Only the status goes into the error; the body of a refusal is dropped.
  if (resp->status != 200) {
    return Error::New(fmt::format("管理请求拒绝：HTTP {}", resp->status));
  }
  return std::move(resp->body);
}

base::Result<Identity> Client::Join(const base::Context& ctx,
                                    const cluster::Join& join) const {
  Identity identity;
  // Sends an empty identity, since the worker has none yet. The ID header is then empty and the
  // credential is a bare "Bearer ", neither of which the join route reads.
  QV_RETURN_IF_ERROR(Call(ctx, kJoinPath, join, &identity, Identity()));
  return identity;
}

base::Result<Plan> Client::Sync(const base::Context& ctx,
                                const Identity& identity,
                                const Report& report) const {
  Plan plan;
  // Returns early on any error, so a plan reaches the caller only after the whole reply has been
  // decoded.
  QV_RETURN_IF_ERROR(Call(ctx, kSyncPath, report, &plan, identity));
  return plan;
}

SyncFunc Client::SyncFunction() const {
  return [this](const base::Context& ctx, const Identity& identity,
                const Report& report) { return Sync(ctx, identity, report); };
}

}  // namespace quorvane::cluster
