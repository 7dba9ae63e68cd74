#pragma once

// Plain sockets for the listeners of the sources: binding a TCP listener
// or a UDP socket to a "host:port" address, the peer's address text, and a
// byte stream over an accepted connection that may speak TLS as a server.
//
// Cancellation: a blocked Read, Write, Accept or Receive is woken by
// Shutdown/Wake from another thread; nothing here closes a descriptor
// while another thread may still use it.
//
// Thread-safety: Stream::Shutdown and Socket::Wake may be called from any
// thread; everything else belongs to one thread at a time.

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/io.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::transport {

// Owns a descriptor; closes it when destroyed.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// A bound listening socket (TCP, listening) or UDP socket with a wake-up
// descriptor, so that a blocked Accept or Receive returns once Wake is
// called.
class Socket {
 public:
  // Binds `address` ("host:port"; an empty host binds the dual-stack
  // wildcard, or IPv4's where IPv6 is missing; a named host its first IPv4
  // address when it has one). Errors carry the system's text.
  static base::Result<std::unique_ptr<Socket>> Bind(std::string_view address,
                                                    bool udp);

  // The bound port.
  int Port() const;

  // Waits for a connection; after Wake, fails with base::ErrCanceled.
  // `remote` receives the peer's address text.
  base::Result<Fd> Accept(std::string* remote);
  // Waits for one datagram into `buf`; after Wake, base::ErrCanceled.
  base::Result<size_t> Receive(char* buf, size_t n, std::string* remote);
  // Makes every pending and later Accept or Receive fail. Any thread.
  void Wake();

 private:
  Socket(Fd fd, Fd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  // True when the socket is readable; false after Wake or on an error.
  base::Error WaitReadable();

  Fd fd_;
  Fd wake_;  // an eventfd
};

// The peer address text: address, colon, port (IPv6 in square brackets).
std::string AddrText(const sockaddr* sa, socklen_t len);

// An accepted connection, optionally a TLS server connection whose
// handshake runs on the first read.
class Stream final : public base::Reader {
 public:
  // `tls` null: plain. The stream takes over `fd`.
  static base::Result<std::unique_ptr<Stream>> Server(Fd fd, std::string remote,
                                                      const SslCtx* tls);
  ~Stream() override;

  // The end of the stream is a read of 0 bytes.
  base::Result<size_t> Read(char* buf, size_t n) override;
  // Writes all of `data`.
  base::Error Write(std::string_view data);
  // Ends both directions so that blocked reads and writes return. Any
  // thread, any number of times.
  void Shutdown();
  // Bounds each later read and write (0: none), for handshakes that must
  // not wait forever.
  void SetTimeout(int millis);

  const std::string& remote() const { return remote_; }

 private:
  Stream(Fd fd, std::string remote) : fd_(std::move(fd)), remote_(std::move(remote)) {}

  Fd fd_;
  std::string remote_;
  ssl_st* ssl_ = nullptr;
};

}  // namespace quorvane::transport
