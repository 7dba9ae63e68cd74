#pragma once

// A client network connection (TCP, TCP with TLS, or a connected UDP
// socket) whose every operation is bounded by a context: a blocking call
// never outlives the context's deadline or its cancellation. The senders of
// messages and the broker clients of our own run over it.
//
// Thread-safety: one connection belongs to one thread at a time; Close may
// not race an operation.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::transport {

class Conn {
 public:
  // Opens a connection of `network` ("tcp" or "udp") to `address`
  // ("host:port") under `ctx`, with no time-out of its own. `tls` non-null
  // (TCP only): a TLS session on top, checking the host name through the
  // settings. The name is resolved before the context is consulted, so a
  // resolver that hangs is the one wait the context does not cut.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address,
                                                  const TlsSettings* tls);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Writes `data` before `ctx` ends: all of it over TCP, one datagram over
  // UDP. The count written, or the error (ErrDeadlineExceeded or
  // ErrCanceled when the context ended first).
  base::Result<size_t> Write(const base::Context& ctx, std::string_view data);
  // Reads what arrives, at most `n` bytes, waiting until something does or
  // `ctx` ends; 0 when the peer closed the connection.
  base::Result<size_t> Read(const base::Context& ctx, char* buf, size_t n);

  // Switches TCP keep-alive probes on, so a peer that vanished without a
  // word is noticed by a reader that waits without a time limit; the
  // probes carry no data.
  base::Error KeepAlive();

  // Closes the connection; TLS sends its close notice without waiting.
  void Close();
  bool tls() const { return ssl_ != nullptr; }

 private:
  Conn(int fd, bool udp) : fd_(fd), udp_(udp) {}
  // Waits until the socket is readable (`write` false) or writable before
  // `ctx` ends.
  base::Error WaitReady(const base::Context& ctx, bool write);
  base::Error Handshake(const base::Context& ctx, const TlsSettings& tls,
                        std::string_view host);

  int fd_;
  bool udp_;
  SslCtx ssl_ctx_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace quorvane::transport
