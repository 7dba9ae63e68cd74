/*
 * Opens client sockets and moves bytes over them without blocking in a socket call. Dial resolves
 * the address, tries each result in turn and, for TCP with settings, runs the TLS handshake.
 * Sockets are non-blocking, so connect, handshake, read and write all retry around WaitReady,
 * which is where the context's deadline or cancellation cuts a wait. When ssl_ is set, data goes
 * through OpenSSL; otherwise it goes straight to the descriptor. Close resets both handles, and
 * later reads and writes then report a closed connection.
 */
#include "src/transport/conn.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "src/base/url.h"

namespace quorvane::transport {
namespace {

// How often a wait looks at the context besides its deadline: the bound on
// how late a cancellation without a deadline is noticed.
constexpr std::chrono::milliseconds kCancelPoll{50};

// Takes the error number as an argument because a failed asynchronous connect reports it through
// SO_ERROR, not errno.
base::Error SysError(std::string_view op, int err) {
  return base::Error::New(fmt::format("{}: {}", op, std::strerror(err)));
}

// Reports the oldest entry of the thread's OpenSSL error queue and drops the rest, so they cannot
// colour a later call. The queue can be empty, for instance when the peer just drops the socket;
// the text is then "failed".
base::Error SslError(std::string_view op) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return base::Error::New(fmt::format("tls {}: failed", op));
  char text[256];
  ERR_error_string_n(code, text, sizeof(text));
  return base::Error::New(fmt::format("tls {}: {}", op, text));
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx,
                                               std::string_view network,
                                               std::string_view address,
                                               const TlsSettings* tls) {
  const bool udp = network == "udp";
  if (!udp && network != "tcp") {
    return base::Error::New(fmt::format("dial {}: unknown network", network));
  }
  QV_ASSIGN_OR_RETURN(base::HostPort hp, base::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host = hp.host.empty() ? "127.0.0.1" : hp.host;
  const int rc = getaddrinfo(host.c_str(), hp.port.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Error::New(fmt::format("dial {} {}: lookup {}: {}", network,
                                        address, host, gai_strerror(rc)));
  }
  // Frees the address list on every return below; the loop walks the same list through the raw
  // pointer.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
  // Holds the latest address's failure, and this text only if no address was tried.
  base::Error last = base::Error::New(
      fmt::format("dial {} {}: no address", network, address));
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) return ctx.Err();
    const int fd = socket(ai->ai_family,
                          ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                          ai->ai_protocol);
    if (fd < 0) {
      last = SysError("socket", errno);
      continue;
    }
    // From here the Conn owns fd, so each continue or return below closes the socket through its
    // destructor.
    std::unique_ptr<Conn> conn(new Conn(fd, udp));
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = SysError(fmt::format("dial {} {}", network, address), errno);
        continue;
      }
      // A failed wait ends the whole dial instead of moving to the next address: once the context
      // is over, no other address could be tried either.
      base::Error waited = conn->WaitReady(ctx, /*write=*/true);
      if (!waited.ok()) return waited;
      int err = 0;
      socklen_t len = sizeof(err);
      // Writable only means that the connection attempt has finished. SO_ERROR tells how: 0 is
      // connected, anything else is the reason it failed.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = SysError(fmt::format("dial {} {}", network, address), err);
        continue;
      }
    }
    if (!udp) {
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    if (tls != nullptr && !udp) {
      // A TLS failure is final for the dial; the remaining addresses are not tried.
      QV_RETURN_IF_ERROR(conn->Handshake(ctx, *tls, hp.host));
    }
    return conn;
  }
  return last;
}

Conn::~Conn() { Close(); }

base::Error Conn::KeepAlive() {
  int on = 1;
  if (setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    return base::Error::New(
        fmt::format("setsockopt SO_KEEPALIVE: {}", std::strerror(errno)));
  }
  return base::Error();
}

// The order matters: the close notice needs the descriptor still open, and SSL_free does not close
// a descriptor given by SSL_set_fd. Resetting both fields makes a second call, such as the
// destructor's, do nothing.
void Conn::Close() {
  if (ssl_ != nullptr) {
    SSL_shutdown(ssl_);  // non-blocking: sends the notice if it fits
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Polls in slices of at most kCancelPoll and checks the context between them. With 120 ms left the
// slices are about 50, 50 and 20 ms. A timeout or an interrupted poll just goes round again.
base::Error Conn::WaitReady(const base::Context& ctx, bool write) {
  if (fd_ < 0) return base::Error::New("use of closed network connection");
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto wait = kCancelPoll;
    if (std::optional<base::Context::TimePoint> deadline = ctx.Deadline()) {
      // Rounded up, so that 0.3 ms left polls for 1 ms instead of spinning on zero timeouts.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The lower bound matters when the deadline has just passed: a negative timeout would make
      // poll wait forever.
      wait = std::clamp(left, std::chrono::milliseconds(0), kCancelPoll);
    }
    pollfd p{fd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    const int n = poll(&p, 1, static_cast<int>(wait.count()));
    // Also true for an error or hang-up on the socket; the caller's retried operation then reports
    // it.
    if (n > 0) return base::Error();
    if (n < 0 && errno != EINTR) return SysError("poll", errno);
  }
}

base::Error Conn::Handshake(const base::Context& ctx, const TlsSettings& tls,
                            std::string_view host) {
  QV_ASSIGN_OR_RETURN(ssl_ctx_, NewSslCtx(tls));
  ssl_ = SSL_new(ssl_ctx_.get());
  if (ssl_ == nullptr) return SslError("new");
  QV_RETURN_IF_ERROR(tls.PrepareClient(ssl_, host));
  SSL_set_fd(ssl_, fd_);
  for (;;) {
    // SSL_get_error consults the thread's error queue, so a stale entry would make a plain "want
    // read" look like a failure.
    ERR_clear_error();
    const int rc = SSL_connect(ssl_);
    if (rc == 1) return base::Error();
    const int why = SSL_get_error(ssl_, rc);
    if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
      // The direction comes from OpenSSL, since a handshake both sends and receives.
      QV_RETURN_IF_ERROR(WaitReady(ctx, why == SSL_ERROR_WANT_WRITE));
      continue;
    }
    return SslError("handshake");
  }
}

base::Result<size_t> Conn::Write(const base::Context& ctx,
                                 std::string_view data) {
  size_t done = 0;
  // The second condition lets an empty UDP datagram go out once; empty data over TCP returns 0
  // without a call.
  while (done < data.size() || (data.empty() && done == 0 && udp_)) {
    if (ctx.Done()) return ctx.Err();
    const char* p = data.data() + done;
    const size_t left = data.size() - done;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      const int rc = SSL_write(ssl_, p, static_cast<int>(left));
      if (rc > 0) {
        done += static_cast<size_t>(rc);
        continue;
      }
      const int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        // done has not moved, so the retry passes the same pointer and length, as OpenSSL requires
        // of a repeated SSL_write.
        QV_RETURN_IF_ERROR(WaitReady(ctx, why == SSL_ERROR_WANT_WRITE));
        continue;
      }
      return SslError("write");
    }
    if (fd_ < 0) return base::Error::New("use of closed network connection");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE could end
    // the process.
    const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      if (udp_) return done;  // one datagram, whatever it took
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QV_RETURN_IF_ERROR(WaitReady(ctx, /*write=*/true));
      continue;
    }
    if (errno == EINTR) continue;
    return SysError("write", errno);
  }
  return done;
}

base::Result<size_t> Conn::Read(const base::Context& ctx, char* buf,
                                size_t n) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    if (ssl_ != nullptr) {
      ERR_clear_error();
      // SSL_read takes an int, so a 3 GiB request is cut to 1 GiB; a short read is within the
      // contract.
      const int rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(
                                             n, size_t{1} << 30)));
      if (rc > 0) return static_cast<size_t>(rc);
      const int why = SSL_get_error(ssl_, rc);
      // The peer's close notice is the orderly end. A connection cut without one falls through to
      // the error below.
      if (why == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
        QV_RETURN_IF_ERROR(WaitReady(ctx, why == SSL_ERROR_WANT_WRITE));
        continue;
      }
      return SslError("read");
    }
    if (fd_ < 0) return base::Error::New("use of closed network connection");
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      QV_RETURN_IF_ERROR(WaitReady(ctx, /*write=*/false));
      continue;
    }
    if (errno == EINTR) continue;
    return SysError("read", errno);
  }
}

}  // namespace quorvane::transport
