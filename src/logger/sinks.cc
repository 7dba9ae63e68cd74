/*
 * Sends log lines to a file descriptor or to a TCP or UDP peer. FdSink pushes a whole line out
 * under its lock, and the factory functions wrap standard output, standard error or an opened file
 * in one. RemoteEndpoint dials through Connect when a write finds no socket, keeps the socket in
 * fd_ between writes and drops it when a send fails. A failed dial is kept in dial_error_ with a
 * time in redial_at_, and later writes consult both before dialling again.
 */
#include "src/logger/sinks.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "src/base/env.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::logger {

namespace {

// write may take only part of the data, so the loop goes on with the remainder: if 4 of 10 bytes
// are taken, the next call gets the last 6. On an error, bytes already written stay written.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::New(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

}  // namespace

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

base::Error FdSink::Write(std::string_view line) {
  // Held across the whole loop, so lines from two threads do not mix even when one needs several
  // calls.
  base::MutexLock lock(&mu_);
  return WriteAll(fd_, line);
}

std::shared_ptr<Sink> StdoutSink() {
  // Allocated once and never freed, so code that logs while static objects are destroyed at exit
  // still finds a live sink.
  static const auto* const sink =
      new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDOUT_FILENO, false));
  return *sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto* const sink =
      new std::shared_ptr<Sink>(std::make_shared<FdSink>(STDERR_FILENO, false));
  return *sink;
}

base::Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path) {
  // O_APPEND places each write at the current end of the file, even if another process has
  // appended meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  return std::shared_ptr<Sink>(std::make_shared<FdSink>(fd, true));
}

RemoteEndpoint::RemoteEndpoint(std::string protocol, std::string host,
                               const base::Clock& clock, Timing timing)
    : protocol_(base::ToLower(protocol)),
      host_(std::move(host)),
      clock_(clock),
      timing_(timing) {}

RemoteEndpoint::~RemoteEndpoint() {
  base::MutexLock lock(&mu_);
  Close();
}

void RemoteEndpoint::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The -1 makes a second call do nothing and tells Write to dial again.
  fd_ = -1;
}

// Tries the resolved addresses in order and keeps the first that connects. If none does, the
// caller gets the error of the last one tried, and fd_ stays unset.
base::Error RemoteEndpoint::Connect() {
  const bool tcp = protocol_ == "tcp";
  if (!tcp && protocol_ != "udp") {
    return base::Error::New("unsupported protocol: " + protocol_);
  }
  base::Result<base::HostPort> hp = base::SplitHostPort(host_);
  if (!hp.ok()) return hp.error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc =
      ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Error::New("dial " + protocol_ + " " + host_ + ": " +
                            ::gai_strerror(rc));
  }
  base::Error err;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and poll can bound the wait; a blocking
    // connect would wait as long as the kernel likes.
    int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                 a->ai_protocol);
    if (fd < 0) {
      err = base::Error::New(std::string("socket: ") + std::strerror(errno));
      continue;
    }
    int c = ::connect(fd, a->ai_addr, a->ai_addrlen);
    if (c < 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(timing_.timeout)
              .count();
      // The socket turns writable when the connect fails as well as when it succeeds, so SO_ERROR
      // below tells which. A poll that runs out counts as ETIMEDOUT.
      c = ::poll(&p, 1, static_cast<int>(ms)) == 1 ? 0 : -1;
      if (c < 0) errno = ETIMEDOUT;
      int so_error = 0;
      socklen_t len = sizeof(so_error);
      if (c == 0 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == 0 &&
          so_error != 0) {
        c = -1;
        errno = so_error;
      }
    }
    if (c < 0) {
      // Built before the close, which may change errno.
      err = base::Error::New("dial " + protocol_ + " " + host_ + ": " +
                             std::strerror(errno));
      ::close(fd);
      continue;
    }
    // Blocking from here, with a bound on every send.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Split into whole seconds and the rest: 500 ms gives {0, 500000}, and 2.5 s would give {2,
    // 500000}.
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(timing_.timeout)
            .count();
    timeval tv{static_cast<time_t>(us / 1000000),
               static_cast<suseconds_t>(us % 1000000)};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    fd_ = fd;
    // Clears the error that an earlier address may have left.
    err = base::Error();
    break;
  }
  ::freeaddrinfo(found);
  return err;
}

base::Error RemoteEndpoint::Write(std::string_view line) {
  base::MutexLock lock(&mu_);
  if (fd_ < 0) {
    if (!dial_error_.ok() && clock_.MonoNow() < redial_at_) return dial_error_;
    dial_error_ = Connect();
    if (!dial_error_.ok()) {
      // The clock is read again after the attempt, so the pause counts from its end and not from
      // its start.
      redial_at_ = clock_.MonoNow() + timing_.redial_after;
      return dial_error_;
    }
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a broken connection into an EPIPE error; otherwise SIGPIPE would end the
    // process by default.
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::Error::New("write " + protocol_ + " " + host_ +
                                         ": " + std::strerror(errno));
      // dial_error_ is still OK from the successful dial, so the next write reconnects without
      // waiting for redial_at_.
      Close();
      return err;
    }
    // A datagram goes whole or not at all.
    if (protocol_ == "udp") break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return base::Error();
}

}  // namespace quorvane::logger
