#pragma once

// The outgoing HTTP client of every sender, poller and probe.
//
// A 3xx answer is a result like any other: redirects are never followed.
// Every request runs under the caller's context (its deadline becomes the
// transfer's time limit, cancelling it aborts the transfer) and under the
// client's own time-out. TLS is verified as transport/tls.h describes; with
// a `tls_server_name` the connection still goes to the URL's host, while
// the requested server name, the certificate check and nothing else use
// that name. Response bodies are capped.
//
// Error texts never hold the request's URL, query or headers, which may
// carry credentials: they name what failed, not where.
//
// Thread-safety: `Do` may run on any number of threads at once; each call
// leases its own connection handle (with the connections it keeps alive)
// from the client.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::transport {

struct HttpHeader {
  std::string name{};
  std::string value{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  // Sent as given, in order. A request with a body gets no Content-Type
  // unless one is given here.
  std::vector<HttpHeader> headers{};
  std::string body{};
  // When set, at most this many bytes of the response body are read and
  // kept, and a longer body ends the transfer there (its connection is not
  // reused) instead of failing the request.
  std::optional<size_t> read_body_bytes{};
  // When not empty, the connection goes only to these IP addresses (in
  // order, the next one when no connection can be made to one), never to
  // what the URL's host resolves to; TLS still expects the URL's host (or
  // the configured server name). For callers that checked the addresses
  // themselves and must not let a second resolution pick others.
  std::vector<std::string> connect_addresses{};
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers{};  // as received, in order
  std::string body{};

  // The first value of a header, its name compared without case; empty
  // when absent.
  std::string_view Header(std::string_view name) const;
};

struct HttpClientOptions {
  // The longest a whole request may take; zero: only the context's deadline.
  std::chrono::milliseconds timeout{0};
  // Client TLS settings; the default trusts the system's roots and expects
  // the URL's host.
  TlsSettings tls{};
  // Larger response bodies fail the request; SIZE_MAX reads any body.
  size_t max_response_bytes = 32 << 20;
  // Connection handles kept open while no request uses them; each keeps the
  // live connections of its last requests.
  size_t max_idle = 16;
  // Live connections each handle keeps; zero: libcurl's default (5).
  size_t max_connects_per_handle = 0;
  // The longest the connection (TCP and TLS handshake) may take; zero: only
  // the request's limit.
  std::chrono::milliseconds connect_timeout{0};
  // Idle time before TCP keep-alive probes and between them; zero: the
  // system's.
  std::chrono::seconds keep_alive{0};
  // A kept connection idle for longer is closed instead of reused; zero:
  // libcurl's default.
  std::chrono::seconds idle_conn_timeout{0};
  // How long a request that asks for 100-continue waits for it; zero:
  // libcurl's default.
  std::chrono::milliseconds expect_continue_timeout{0};
  // Whether the proxy variables of the environment (http_proxy,
  // HTTPS_PROXY, no_proxy, ...) apply; false: never a proxy.
  bool proxy_from_environment = true;
  // HTTP/1.1 only; otherwise HTTP/2 is offered over TLS.
  bool http1_only = false;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request and its whole response. Errors: the context's (wrapped,
  // reachable through Is), a URL that is not http or https, a transfer or
  // TLS failure, or a body over the cap.
  base::Result<HttpResponse> Do(const base::Context& ctx,
                                const HttpRequest& req);

  // Closes the connections no request is using.
  void CloseIdleConnections();

  // A client with another time-out over this client's connections and TLS
  // settings; either may outlive the other.
  std::shared_ptr<HttpClient> WithTimeout(
      std::chrono::milliseconds timeout) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  struct Handles;
  HttpClient(HttpClientOptions options, std::shared_ptr<Handles> handles);

  // One transfer on a leased handle, connecting through `connect_to` (a
  // libcurl connect-to entry; empty: the URL's host); `transfer` is the
  // callbacks' state. Answers libcurl's code; the status is in the
  // transfer's response.
  int PerformRaw(const base::Context& ctx, const HttpRequest& req,
                 const std::string& url, void* headers,
                 const std::string& connect_to,
                 std::optional<std::chrono::milliseconds> limit,
                 void* transfer);
  // The options' connection settings on a reset handle.
  void SetConnectionOptions(void* handle) const;

  const HttpClientOptions options_;
  const std::shared_ptr<Handles> handles_;
};

// The process's client without a time-out of its own (the caller's context
// bounds each request), for callers that are given none.
const std::shared_ptr<HttpClient>& DefaultHttpClient();

}  // namespace quorvane::transport
