/*
 * Binds TCP listeners and UDP sockets, waits on them in a way that can be interrupted, and moves
 * bytes over accepted connections, plain or TLS. Bind yields a Socket with two descriptors, the
 * socket itself and an eventfd. Accept and Receive poll both before touching the socket, which is
 * how Wake on another thread ends their wait. An accepted descriptor can be given to
 * Stream::Server, whose Read and Write then use OpenSSL or the plain calls depending on whether
 * ssl_ is set. A Stream has no eventfd; Shutdown or SetTimeout ends its blocked calls.
 */
#include "src/transport/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "src/base/context.h"
#include "src/base/url.h"

namespace quorvane::transport {
namespace {

using base::Error;

// Takes the error number as an argument because later calls may overwrite errno. For example,
// "listen tcp", ":80" and EADDRINUSE give "listen tcp :80: address already in use"; with an empty
// address the operation is followed directly by the colon.
Error SysError(std::string_view op, std::string_view address, int err) {
  std::string msg(op);
  if (!address.empty()) {
    msg += " ";
    msg += address;
  }
  msg += ": ";
  // In lower case, as the system's texts read elsewhere in our messages.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] += 'a' - 'A';
  msg += text;
  return Error::New(std::move(msg));
}

// Reports the oldest entry of this thread's OpenSSL error queue and drops the rest. A leftover
// entry would be blamed on a later call, and Stream::Read relies on an empty queue to recognise a
// plain disconnect.
Error SslError(std::string_view op) {
  std::string msg(op);
  const unsigned long e = ERR_get_error();
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return Error::New(std::move(msg));
}

// kNoFamily is kept apart from kFailed because it alone lets Bind go on to the other address
// family.
enum class BindResult { kOk, kFailed, kNoFamily };

// On success the descriptor moves to `out`. On failure `err` holds the errno, `out` is untouched
// and the local Fd closes whatever was opened.
BindResult BindOne(const addrinfo& ai, bool udp, Fd* out, int* err) {
  Fd fd(::socket(ai.ai_family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC,
                 0));
  if (fd.get() < 0) {
    *err = errno;
    return errno == EAFNOSUPPORT ? BindResult::kNoFamily : BindResult::kFailed;
  }
  const int on = 1;
  if (!udp) {
    // A port in TIME_WAIT from an earlier run is not "in use".
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  }
  if (ai.ai_family == AF_INET6) {
    // The wildcard takes IPv4 too, as a listener on ":port" does.
    const int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0 ||
      (!udp && ::listen(fd.get(), SOMAXCONN) != 0)) {
    *err = errno;
    return BindResult::kFailed;
  }
  *out = std::move(fd);
  return BindResult::kOk;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave the object empty.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps a second reset or the destructor from closing it again, when it
  // may already belong to another file.
  fd_ = -1;
}

// Checks the length against the full structure before each cast. Another family, or an address
// that is too short, gives an empty string.
std::string AddrText(const sockaddr* sa, socklen_t len) {
  char host[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    // A mapped address holds the IPv4 address in the last four of its 16 bytes, hence the offset
    // 12 below.
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    // An IPv4 peer of a dual-stack socket shows as its IPv4 address.
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in6->sin6_port));
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" +
           std::to_string(ntohs(in6->sin6_port));
  }
  return std::string();
}

base::Result<std::unique_ptr<Socket>> Socket::Bind(std::string_view address,
                                                   bool udp) {
  const std::string_view net = udp ? "listen udp" : "listen tcp";
  base::Result<base::HostPort> hp = base::SplitHostPort(address);
  if (!hp.ok()) {
    return Error::Wrap(std::string(net) + " " + std::string(address) + ": " +
                           hp.error().message(),
                       hp.error());
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  // With a null host this makes getaddrinfo return the wildcard address instead of loopback.
  hints.ai_flags = AI_PASSIVE;
  // Port 0 lets the system choose a free port, which Port then reports.
  const std::string port = hp->port.empty() ? "0" : hp->port;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(hp->host.empty() ? nullptr : hp->host.c_str(),
                                   port.c_str(), &hints, &res);
      rc != 0) {
    // getaddrinfo returns codes of its own rather than errno values, so SysError would print the
    // wrong text.
    return Error::New(std::string(net) + " " + std::string(address) + ": " +
                      ::gai_strerror(rc));
  }
  // An empty host tries IPv6 first, as that wildcard can serve IPv4 as well, and a named host
  // tries IPv4 first. The second family gets its turn only if the first has no address in the list
  // or the system does not support it; a port in use, for example, ends the search at once.
  const int first = hp->host.empty() ? AF_INET6 : AF_INET;
  const int second = first == AF_INET6 ? AF_INET : AF_INET6;
  BindResult result = BindResult::kNoFamily;
  Fd fd;
  // Gives the error a text even when the lookup returned no address of either family.
  int err = EAFNOSUPPORT;
  for (int family : {first, second}) {
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != family) continue;
      result = BindOne(*ai, udp, &fd, &err);
      // Only the first address of each family is tried.
      break;
    }
    if (result != BindResult::kNoFamily) break;
  }
  ::freeaddrinfo(res);
  if (result != BindResult::kOk) return SysError(net, address, err);
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return SysError("eventfd", "", errno);
  return std::unique_ptr<Socket>(new Socket(std::move(fd), std::move(wake)));
}

// Returns 0 when the system call fails. Anything but IPv4 can be read as IPv6, since Bind uses
// only those two families.
int Socket::Port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return 0;
  }
  if (ss.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Nothing ever reads the eventfd, so it stays readable and later waits fail as well: a Socket
// cannot be used again after Wake. The result of the write can be ignored, because a counter too
// full to take one more is readable already.
void Socket::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

Error Socket::WaitReadable() {
  pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll", "", errno);
    }
    // Checked before the socket, so that a steady flow of connections or datagrams cannot put off
    // the cancellation.
    if (fds[1].revents != 0) return base::ErrCanceled;
    // Error and hang-up flags count as readable too; the accept or receive that follows then
    // reports the actual error.
    if (fds[0].revents != 0) return Error();
  }
}

base::Result<Fd> Socket::Accept(std::string* remote) {
  for (;;) {
    QV_RETURN_IF_ERROR(WaitReadable());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    Fd conn(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&ss), &len,
                      SOCK_CLOEXEC));
    if (conn.get() < 0) {
      // A peer that gave up before it was taken is not the listener's
      // failure.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED ||
          errno == EPROTO) {
        continue;
      }
      return SysError("accept", "", errno);
    }
    *remote = AddrText(reinterpret_cast<sockaddr*>(&ss), len);
    return conn;
  }
}

base::Result<size_t> Socket::Receive(char* buf, size_t n, std::string* remote) {
  for (;;) {
    QV_RETURN_IF_ERROR(WaitReadable());
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // MSG_DONTWAIT is needed although poll said readable: Linux may still drop the datagram, for
    // instance for a bad checksum, and a blocking call would then be out of Wake's reach. EAGAIN
    // goes back to the poll.
    const ssize_t got = ::recvfrom(fd_.get(), buf, n, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&ss), &len);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return SysError("read udp", "", errno);
    }
    *remote = AddrText(reinterpret_cast<sockaddr*>(&ss), len);
    // Zero is an empty datagram, not an end. A datagram longer than n is cut, and its remainder is
    // lost.
    return static_cast<size_t>(got);
  }
}

base::Result<std::unique_ptr<Stream>> Stream::Server(Fd fd, std::string remote,
                                                     const SslCtx* tls) {
  std::unique_ptr<Stream> s(new Stream(std::move(fd), std::move(remote)));
  if (tls != nullptr) {
    s->ssl_ = SSL_new(tls->get());
    if (s->ssl_ == nullptr) return SslError("tls");
    SSL_set_fd(s->ssl_, s->fd_.get());
    // Only sets the role; the first SSL read or write runs the handshake.
    SSL_set_accept_state(s->ssl_);
  }
  return s;
}

Stream::~Stream() {
  // SSL_set_fd does not hand over ownership, so this leaves the descriptor open; fd_ closes it
  // once the body has run.
  if (ssl_ != nullptr) SSL_free(ssl_);
}

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  if (ssl_ == nullptr) {
    for (;;) {
      const ssize_t got = ::recv(fd_.get(), buf, n, 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR) continue;
      return SysError("read tcp", remote_, errno);
    }
  }
  size_t got = 0;
  if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
  const int code = SSL_get_error(ssl_, 0);
  // The peer sent TLS's closing alert, the regular end of the stream.
  if (code == SSL_ERROR_ZERO_RETURN) return size_t{0};
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
    // The connection ended without that alert and without a system error, which also reads as the
    // end.
    if (errno == 0) return size_t{0};
    return SysError("read tcp", remote_, errno);
  }
  return SslError("tls read");
}

Error Stream::Write(std::string_view data) {
  if (ssl_ == nullptr) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("write tcp", remote_, errno);
      }
      // send may take only part of the data, so the loop continues with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Error();
  }
  // OpenSSL writes with write(2): a peer that went away must not raise
  // SIGPIPE in the process, so it is held back on this thread and taken.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  Error err;
  while (!data.empty()) {
    size_t n = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
      err = SslError("tls write");
      // Leaves the loop rather than the function, because the signal mask still has to be
      // restored.
      break;
    }
    data.remove_prefix(n);
  }
  const timespec zero{};
  // The zero timeout takes a pending SIGPIPE without waiting for one. This must come before the
  // old mask returns, or the signal would be delivered at that moment.
  while (sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return err;
}

void Stream::Shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

// 2500 becomes 2 s and 500000 µs, and 0 leaves both fields zero, which the system takes as no
// limit. The limit holds for each system call, so a TLS read that needs several can take longer in
// all.
void Stream::SetTimeout(int millis) {
  timeval tv{};
  tv.tv_sec = millis / 1000;
  tv.tv_usec = (millis % 1000) * 1000;
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace quorvane::transport
