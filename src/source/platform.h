#pragma once

// What the source core needs from outside the package: the transport
// layer's TLS loader and HTTP client, the cloud credential chains, the
// environment, and the pollers of the adapter families. The owner (the
// worker's wiring) fills it; tests fill it with fakes. A member left empty
// makes the operation that needs it fail with a clear error, never pass.
//
// Thread-safety: the members are called from any thread at once and must
// be safe for that.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/aws/sigv4.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/source/config.h"
#include "src/transport/http_client.h"

namespace quorvane::source {

class Adapter;

// The HTTP client of a poller: TLS in client form from the source's
// configuration, a fresh transport without proxy, 30 s per request,
// redirects returned as answers rather than followed.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // One request and its whole response; a 3xx is an answer like any other.
  virtual base::Result<transport::HttpResponse> Do(
      const base::Context& ctx, const transport::HttpRequest& req) = 0;
  virtual void CloseIdleConnections() = 0;
};

// A response body of a poll, with its header fields: the first value of
// each, by its canonical name ("Link").
struct HttpBody {
  std::string body{};
  int status = 0;
  std::map<std::string, std::string> headers{};
};

// The credential chains of the cloud consumers. They may ask instance
// metadata services at addresses off this machine, so only the owner
// switches them on; each answers nil when usable credentials are found
// under the context.
struct CloudCredentials {
  // The AWS default chain for `region`.
  std::function<base::Error(const base::Context&, std::string_view region)> aws;
  // The credentials of that chain, asked on every request (it may cache).
  std::function<base::Result<aws::Credentials>(const base::Context&)>
      aws_credentials;
  // Google credentials for the Pub/Sub scope: parsed from
  // `credentials_json`, or the default credentials when it is empty.
  std::function<base::Error(const base::Context&,
                            std::string_view credentials_json)>
      gcp;
  // The Google credentials text the Pub/Sub consumer signs in with:
  // `credentials_json` when non-empty, else the default credentials file's.
  std::function<base::Result<std::string>(std::string_view credentials_json)>
      gcp_credentials;
  // The root of the Pub/Sub service; empty: the service's own. Only tests
  // point it elsewhere.
  std::string pubsub_url{};
};

// The readers of the pull families that snapshot sampling drives once.
struct PullReaders {
  // One poll: its batches go through the adapter's Raw, Points or Emit.
  std::function<base::Error(Adapter&, const base::Context&, HttpClient&)> fetch;
  // One request of the source's URL with its method, headers and
  // credentials.
  std::function<base::Result<HttpBody>(Adapter&, const base::Context&,
                                       HttpClient&, std::string_view url)>
      fetch_body;
  // The database statistics poller, until its context ends or it fails.
  std::function<base::Error(Adapter&, const base::Context&)> poll_db;
  // A JSON Pointer look-up; an absent member gives null.
  std::function<base::Result<base::json::Value>(const base::json::Value&,
                                                std::string_view pointer)>
      json_path;
};

struct Platform {
  TlsLoader load_tls;
  // Builds the HTTP client of a source from its configuration.
  std::function<base::Result<std::unique_ptr<HttpClient>>(
      const model::ConfigMap&)>
      http_client;
  CloudCredentials cloud;
  PullReaders readers;
  // The DNS server ("host:port") of service discovery; empty means the
  // system resolver's first name server.
  std::string dns_server;
  // An environment variable ("" when unset); empty means the process's.
  std::function<std::string(const std::string&)> getenv;
  // The worker's identity as its store keeps it; empty when it has none
  // (the host name then names this machine's consumers).
  std::function<std::string()> worker_identity;

  std::string Getenv(const std::string& name) const;
};

}  // namespace quorvane::source
