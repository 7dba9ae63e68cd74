// Fuzzes the listener's request reader over raw bytes on a real loopback
// connection, with the state a connection carries from one request to the
// next: pipelined requests, keep-alive, chunked bodies with trailers,
// "Expect: 100-continue", bodies over the limit, fields over what the
// parser can hold, and a client that goes away mid-request.
//
// The first byte picks the listener (bit 0: the handler streams the body,
// else the listener reads it first) and whether the client half-closes
// after sending (bit 1; else it waits for the server to end the exchange).
// The rest is sent as it is. Every exchange must end with the server
// closing the connection within its deadlines: a connection left open, or
// a handler never returning, is a finding.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "src/base/io.h"
#include "src/http/listener.h"
#include "src/http/message.h"

namespace qh = quorvane::http;

namespace {

void Serve(qh::Request& r, qh::Response& w) {
  if (r.body_stream != nullptr) {
    quorvane::base::Result<std::string> body =
        quorvane::base::ReadAtMost(*r.body_stream, 1 << 12);
    w.Write(body.ok() ? std::to_string(body->size()) : body.error().message());
    return;
  }
  w.Write(r.body_too_large ? "too large" : std::to_string(r.body.size()));
}

struct Server {
  qh::IoPool io{1};
  std::unique_ptr<qh::Listener> listener[2];

  Server() {
    for (int stream = 0; stream < 2; ++stream) {
      qh::ListenerOptions o;
      o.address = "127.0.0.1:0";
      o.handler = Serve;
      o.stream_body = stream == 1;
      o.max_body_bytes = 1 << 10;
      o.max_header_bytes = 1 << 17;
      o.read_header_timeout = std::chrono::milliseconds(200);
      o.read_timeout = std::chrono::milliseconds(300);
      o.write_timeout = std::chrono::milliseconds(300);
      o.handler_threads = 2;
      o.max_connections = 8;
      auto l = qh::Listener::Start(io, std::move(o));
      if (!l.ok()) std::abort();
      listener[stream] = std::move(*l);
    }
  }
};

// Sends `data` and reads until the server closes; false when it has not
// closed within `limit`.
bool Exchange(int port, const std::string& data, bool half_close,
              std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return true;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return true;
  }
  // What the server refuses to read may be cut short: it answers and ends.
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (half_close) ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool closed = false;
  char buf[4096];
  while (!closed) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    closed = n <= 0;
  }
  ::close(fd);
  return closed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1 << 18)) return 0;
  static Server* server = new Server();
  const bool stream = (data[0] & 1) != 0;
  const bool half_close = (data[0] & 2) != 0;
  const std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Idle and body deadlines are 300 ms and every request read restarts
  // them, so allow generously for many pipelined requests.
  if (!Exchange(server->listener[stream ? 1 : 0]->port(), input, half_close,
                std::chrono::seconds(30))) {
    std::abort();  // the server never ended the connection
  }
  return 0;
}
