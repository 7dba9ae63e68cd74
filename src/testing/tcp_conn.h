#pragma once

// A raw TCP connection to a loopback port, for tests that must hold a
// request half-sent (headers now, body later) or read exactly what a
// listener writes.
//
// Thread-safety: one connection belongs to one thread at a time.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::testing {

class TcpConn {
 public:
  // Connects to 127.0.0.1:`port`.
  static base::Result<std::unique_ptr<TcpConn>> Dial(int port);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Writes all of `data`; false when the connection refused it.
  bool Send(std::string_view data);
  // Reads until the peer closes or `timeout` passes with nothing new.
  std::string ReadAll(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  explicit TcpConn(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace quorvane::testing
