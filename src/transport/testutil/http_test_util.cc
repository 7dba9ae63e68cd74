/*
 * Runs a small HTTP/1.1 server on loopback that records the requests it receives and answers with
 * what the handler returns. An acceptor thread starts one worker per connection, and Serve reads,
 * records and answers requests there until the client leaves or the server stops. mu_ guards the
 * recorded requests, the workers and the open descriptors, while the stop flag is checked by the
 * accept, serve and delay loops. Workers never close their descriptor: the destructor shuts it
 * down, joins the threads and only then closes it, so its number cannot be reused under a running
 * worker.
 */
#include "src/transport/testutil/http_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace quorvane::transport::testutil {
namespace {

// Reads and writes over a plain socket or a TLS connection.
class Conn {
 public:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  long Read(char* buf, size_t n) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buf, static_cast<int>(n));
    return ::read(fd_, buf, n);
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      const long n = ssl_ != nullptr ? SSL_write(ssl_, data.data(),
                                                 static_cast<int>(data.size()))
                                     : ::write(fd_, data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  // Both are borrowed: Serve frees the SSL object, and the server's destructor closes the
  // descriptor.
  int fd_;
  SSL* ssl_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

// Returns the first match, ignoring case. The view points into this request and must not outlive
// it. A missing header and an empty one look the same here; HasHeader tells them apart.
std::string_view ReceivedRequest::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (h.name.size() == name.size() &&
        strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return h.value;
    }
  }
  return {};
}

bool ReceivedRequest::HasHeader(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (h.name.size() == name.size() &&
        strncasecmp(h.name.data(), name.data(), name.size()) == 0) {
      return true;
    }
  }
  return false;
}

HttpTestServer::HttpTestServer(Handler handler, ssl_ctx_st* tls)
    : handler_(std::move(handler)), tls_(tls) {
  // A client that gave up leaves a closed socket to answer into.
  signal(SIGPIPE, SIG_IGN);
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one and getsockname reads it back.
  // port_ is set only if all three calls succeed.
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener_, 16) == 0 &&
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  // Joined first, so that no worker can be added once the lists are taken below.
  acceptor_.join();
  close(listener_);
  std::vector<std::thread> workers;
  std::vector<int> fds;
  {
    base::MutexLock lock(&mu_);
    // Wakes workers blocked in a read or write. The lists are swapped out so that the joins run
    // without mu_, which a worker may need to record its last request.
    for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
    fds.swap(open_fds_);
  }
  for (std::thread& t : workers) t.join();
  for (int fd : fds) close(fd);
}

std::string HttpTestServer::url() const {
  return std::string(tls_ != nullptr ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  base::MutexLock lock(&mu_);
  return requests_;
}

void HttpTestServer::AcceptLoop() {
  while (!Stopping()) {
    pollfd p{listener_, POLLIN, 0};
    // The 100 ms limit makes the loop look at the stop flag even when nobody connects.
    if (poll(&p, 1, 100) <= 0) continue;
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int number = ++connections_;
    base::MutexLock lock(&mu_);
    // This descriptor is not in open_fds_ yet, so the destructor would not find it, and it has to
    // be closed here.
    if (Stopping()) {
      close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd, number] { Serve(fd, number); });
  }
}

void HttpTestServer::Serve(int fd, int number) {
  SSL* ssl = nullptr;
  std::string sni;
  if (tls_ != nullptr) {
    ssl = SSL_new(tls_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      return;  // the descriptor is closed by the destructor
    }
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    sni = name != nullptr ? name : "";
  }
  Conn conn(fd, ssl);
  // Outlives the single request: bytes read beyond one request are the start of the next, so
  // exactly the head and the body are erased each time.
  std::string buf;
  char chunk[16384];
  while (!Stopping()) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const long n = conn.Read(chunk, sizeof chunk);
      if (n <= 0 || buf.size() > (1 << 20)) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      ReceivedRequest req;
      req.sni = sni;
      req.connection = number;
      std::string_view head(buf.data(), head_end);
      const size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
      // position 4.
      const size_t sp1 = line.find(' ');
      const size_t sp2 = line.find(' ', sp1 + 1);
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest =
          line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
      while (!rest.empty()) {
        const size_t e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        const size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
          req.headers.push_back(
              HttpHeader{std::string(h.substr(0, colon)),
                         std::string(Trim(h.substr(colon + 1)))});
        }
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 2);
      }
      // head, line and rest are views into buf, so this has to wait until the request holds its
      // own copies.
      buf.erase(0, head_end + 4);
      // The leading "0" lets a missing header parse as 0, where std::stoul would throw on an empty
      // string; "4" becomes "04" and still reads as 4.
      const size_t length =
          std::stoul("0" + std::string(req.Header("Content-Length")));
      while (buf.size() < length) {
        const long n = conn.Read(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      // Done before the answer is written, so a client that has its response finds its request in
      // requests().
      if (keep_requests_) {
        base::MutexLock lock(&mu_);
        requests_.push_back(req);
      }
      CannedResponse resp = handler_(req);
      // Sleeps in steps of 10 ms, so that the destructor need not wait out a long delay.
      for (auto waited = std::chrono::milliseconds(0);
           waited < resp.delay && !Stopping();
           waited += std::chrono::milliseconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
      for (const HttpHeader& h : resp.headers) {
        out += h.name + ": " + h.value + "\r\n";
      }
      // On a connection that stays open, the length is how the client knows where the body ends.
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
      out += resp.body;
      if (!conn.WriteAll(out)) goto done;
    }
  }
done:
  if (ssl != nullptr) SSL_free(ssl);
}

}  // namespace quorvane::transport::testutil
