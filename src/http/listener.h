#pragma once

// HTTP/1.1 listeners on Boost.Beast, for every listener of the process
// (management, ingest, node control) and for test servers.
//
//   IoPool io(2);
//   ListenerOptions opts;
//   opts.address = "127.0.0.1:0";
//   opts.handler = router_handler;
//   QV_ASSIGN_OR_RETURN(auto listener, Listener::Start(io, std::move(opts)));
//   ...
//   listener->Shutdown(std::chrono::seconds(15));
//
// Connections are served by coroutines on the pool's threads; a request is
// read whole (its body up to `max_body_bytes`), handed to the handler on
// one of the listener's handler threads (handlers may block: they write to
// the store, hash passwords and wait for workers), and the buffered reply
// is written back. Deadlines: the request header within
// `read_header_timeout`, the whole request within `read_timeout`, the reply
// written within `write_timeout` of the header's end, and an idle
// keep-alive connection is closed after `read_timeout`.
//
// TLS (optional): the certificate and key files, TLS 1.2 at least, and with
// `client_ca_file` a client certificate is verified against that CA when
// the client offers one (a connection without one is still served; the
// request says whether one was verified).
//
// Thread-safety: Start, address, Shutdown and Wait may be called from any
// thread; the handler runs on many threads at once.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/http/message.h"

namespace quorvane::base {
class Logger;
}  // namespace quorvane::base

namespace quorvane::http {

// The threads that run the process's network I/O, shared by its listeners.
// Destroying it stops and joins them. REQUIRES: every listener on it has
// been shut down first.
class IoPool {
 public:
  explicit IoPool(int threads = 2);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct TlsOptions {
  std::string cert_file;
  std::string key_file;
  // When set, client certificates that are offered are verified against it.
  std::string client_ca_file{};
};

struct ListenerOptions {
  std::string address;  // "host:port"; port 0 picks a free one
  Handler handler;
  std::optional<TlsOptions> tls{};
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(60);
  // Longer bodies reach the handler as `body_too_large` (with
  // `stream_body`: reading past it fails).
  size_t max_body_bytes = size_t{8} << 20;
  // Hand bodies to the handler as a stream it reads (`body_stream`) rather
  // than reading them first: a handler that refuses a request never pays
  // for its body, and "100 Continue" goes out only when it starts reading.
  bool stream_body = false;
  // With `stream_body`: a request for which this answers n > 0 has its
  // body read whole before the handler runs, up to n bytes (longer ones
  // reach it as `body_too_large`), as without streaming. For requests whose
  // handler cannot afford a thread waiting on a slow body.
  std::function<size_t(const Request&)> read_body_first{};
  // Asked before "100 Continue" is granted to a request whose body is read
  // first: one it answers false for reaches the handler with its body
  // unread, and its connection ends after the answer. Unset: granted.
  std::function<bool(const Request&)> may_continue{};
  size_t max_header_bytes = size_t{1} << 20;
  // Open connections at most; the next ones are answered 503 and closed
  // at once (over TLS closed only). 0: no cap.
  size_t max_connections = 0;
  // Handlers running at once; further requests wait for a thread.
  int handler_threads = 64;
  // A request without a body for which this answers true is served on its
  // connection's own thread, without the trip to a handler thread and
  // back: only for handlers that never block (files from memory).
  std::function<bool(const Request&)> serve_inline{};
  // Where connection failures are reported (debug level); nullptr: the
  // process logger.
  const base::Logger* logger = nullptr;
};

// The result of a listener that was shut down.
inline constexpr base::ErrorSentinel ErrServerClosed{"http: Server closed"};

class Listener {
 public:
  // Binds the address (and loads the TLS files) and starts accepting.
  static base::Result<std::unique_ptr<Listener>> Start(IoPool& io,
                                                       ListenerOptions options);

  // Shuts down at once when not done before.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address, "127.0.0.1:34567".
  std::string address() const;
  int port() const;

  // Stops accepting, closes idle connections and lets requests in progress
  // finish for up to `grace`; then cancels the requests' context and closes
  // every connection. Returns once every connection and handler has ended.
  // Later calls do nothing.
  void Shutdown(std::chrono::nanoseconds grace);

  // Blocks until the listener ends: ErrServerClosed after Shutdown, or the
  // error that stopped it accepting.
  base::Error Wait();

  struct State;

 private:
  explicit Listener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quorvane::http
