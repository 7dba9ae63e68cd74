#pragma once

// A small HTTP/1.1 server on loopback for the client's tests: it records
// every request and answers from a handler, over plain TCP or TLS.
//
// Thread-safety: the accessors may be called from any thread while the
// server runs; the destructor stops and joins every thread it started.

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/transport/http_client.h"

struct ssl_ctx_st;

namespace quorvane::transport::testutil {

struct ReceivedRequest {
  std::string method{};
  std::string target{};  // path and query as sent
  std::vector<HttpHeader> headers{};
  std::string body{};
  std::string sni;     // requested server name (TLS only)
  int connection = 0;  // 1 for the first accepted connection, and so on

  std::string_view Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<HttpHeader> headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // before answering
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

  // Listens on 127.0.0.1 at a free port; TLS with `tls` when not null
  // (the context must outlive the server).
  explicit HttpTestServer(Handler handler, ssl_ctx_st* tls = nullptr);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://…".
  std::string url() const;
  std::vector<ReceivedRequest> requests() const;
  int connections() const { return connections_.load(); }
  // Off: requests are answered without being kept (for long benchmarks);
  // requests() then lists only those kept while it was on.
  void KeepRequests(bool on) { keep_requests_ = on; }

 private:
  void AcceptLoop();
  void Serve(int fd, int number);
  bool Stopping() const { return stopping_.load(); }

  const Handler handler_;
  ssl_ctx_st* const tls_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> keep_requests_{true};
  mutable base::Mutex mu_;
  std::vector<ReceivedRequest> requests_ QV_GUARDED_BY(mu_);
  std::vector<int> open_fds_ QV_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ QV_GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace quorvane::transport::testutil
