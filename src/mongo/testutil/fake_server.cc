/*
 * One thread polls the listening socket and the connections, gathers bytes per descriptor until a
 * whole message is there, parses it and sends the reply that Answer builds. Answer also records
 * the command and any accepted documents under mu_, which the accessors lock while they copy them
 * out. The constructor starts the thread only once the socket listens, and the destructor joins it
 * before closing that socket.
 */
#include "src/mongo/testutil/fake_server.h"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "src/mongo/testutil/wire.h"

namespace quorvane::mongo::testutil {
namespace {

// Takes ownership of `doc`. The bytes are copied first because bson_get_data points into the
// document that is then destroyed.
std::string Bytes(bson_t* doc) {
  std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
  bson_destroy(doc);
  return out;
}

// A send may accept only part of the data, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the peer into an error here instead of a SIGPIPE that would end the test
// process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

FakeServer::FakeServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in `addr` is still 0, so bind picks a free one and getsockname reads it back. When a
  // step fails, port_ stays 0 and no thread starts.
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 ||
      bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

FakeServer::~FakeServer() {
  // Serve sees the flag after at most one 50 ms poll. Joining before the close keeps the thread
  // from polling or accepting on a closed descriptor.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

std::string FakeServer::Uri() const {
  return "mongodb://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeServer::Command> FakeServer::Commands() const {
  base::MutexLock lock(&mu_);
  return commands_;
}

std::vector<FakeServer::Command> FakeServer::Commands(
    const std::string& name) const {
  base::MutexLock lock(&mu_);
  std::vector<Command> out;
  for (const Command& c : commands_) {
    if (c.name == name) out.push_back(c);
  }
  return out;
}

std::vector<std::string> FakeServer::Stored() const {
  base::MutexLock lock(&mu_);
  return stored_;
}

std::string FakeServer::Answer(const Request& req) {
  Command c{.name = req.command,
            .database = req.database,
            .body = req.body,
            .documents = {}};
  for (const std::string& d : req.documents) {
    c.documents.push_back(DocumentJson(d));
  }
  bson_t* doc = bson_new();
  const std::string& name = req.command;
  if (name == "hello" || name == "isMaster" || name == "ismaster") {
    BSON_APPEND_BOOL(doc, "ismaster", true);
    BSON_APPEND_BOOL(doc, "isWritablePrimary", true);
    BSON_APPEND_BOOL(doc, "helloOk", true);
    BSON_APPEND_INT32(doc, "maxBsonObjectSize", 16 << 20);
    BSON_APPEND_INT32(doc, "maxMessageSizeBytes", 48000000);
    BSON_APPEND_INT32(doc, "maxWriteBatchSize", 100000);
    BSON_APPEND_DATE_TIME(doc, "localTime", 0);
    BSON_APPEND_INT32(doc, "minWireVersion", 0);
    BSON_APPEND_INT32(doc, "maxWireVersion", 13);
    BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  } else if (name == "insert") {
    const int total = static_cast<int>(req.documents.size());
    const int fail = fail_at_;
    // With fail_at_ 1 and three documents, one is kept and the error names index 1. With -1, or an
    // index of 3 or more, all three are kept.
    const int kept = fail >= 0 && fail < total ? fail : total;
    BSON_APPEND_INT32(doc, "n", kept);
    if (kept < total) {
      // Both children are built inside the parent's buffer, so they are closed innermost first,
      // and `doc` takes no other member until the array has ended.
      bson_t errors, error;
      BSON_APPEND_ARRAY_BEGIN(doc, "writeErrors", &errors);
      BSON_APPEND_DOCUMENT_BEGIN(&errors, "0", &error);
      BSON_APPEND_INT32(&error, "index", kept);
      BSON_APPEND_INT32(&error, "code", 11000);
      BSON_APPEND_UTF8(&error, "errmsg", "E11000 duplicate key error");
      bson_append_document_end(&errors, &error);
      bson_append_array_end(doc, &errors);
    }
    BSON_APPEND_DOUBLE(doc, "ok", 1.0);
    // Held to the end of this branch only, so the lock taken after the chain does not meet one
    // already held by this thread.
    base::MutexLock lock(&mu_);
    for (int i = 0; i < kept; ++i) stored_.push_back(c.documents[i]);
  } else if (name == "serverStatus") {
    // A few members of each kind a real reply holds.
    BSON_APPEND_UTF8(doc, "host", "fake:27017");
    BSON_APPEND_UTF8(doc, "version", "x");
    BSON_APPEND_DOUBLE(doc, "uptime", 12.5);
    BSON_APPEND_INT64(doc, "uptimeMillis", 12500);
    BSON_APPEND_DATE_TIME(doc, "localTime", 0);
    bson_t connections, opcounters, locks;
    BSON_APPEND_DOCUMENT_BEGIN(doc, "connections", &connections);
    BSON_APPEND_INT32(&connections, "current", 5);
    BSON_APPEND_INT32(&connections, "available", 100);
    bson_append_document_end(doc, &connections);
    BSON_APPEND_DOCUMENT_BEGIN(doc, "opcounters", &opcounters);
    BSON_APPEND_INT64(&opcounters, "insert", 7);
    BSON_APPEND_INT64(&opcounters, "query", 9);
    bson_append_document_end(doc, &opcounters);
    BSON_APPEND_ARRAY_BEGIN(doc, "locks", &locks);
    BSON_APPEND_INT32(&locks, "0", 1);
    bson_append_array_end(doc, &locks);
    BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  } else if (name == "saslStart" || name == "authenticate") {
    BSON_APPEND_DOUBLE(doc, "ok", 0.0);
    BSON_APPEND_INT32(doc, "code", 18);
    BSON_APPEND_UTF8(doc, "errmsg", "Authentication failed.");
  } else {
    BSON_APPEND_DOUBLE(doc, "ok", 1.0);
  }
  // The command is recorded before Serve sends the reply, so a test that has its answer will find
  // the command in Commands().
  base::MutexLock lock(&mu_);
  commands_.push_back(std::move(c));
  return Bytes(doc);
}

void FakeServer::Serve() {
  std::map<int, std::string> conns;  // descriptor -> bytes not yet read
  while (!stop_) {
    // Rebuilt each round with the listener at index 0 and the connections after it. One accepted
    // in this round is therefore first polled in the next.
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    for (const auto& [fd, buf] : conns) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 50) <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns[fd];
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN: after a hang-up or an error, recv returns 0 or
      // less and the connection is dropped below.
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      std::string& buf = conns[fd];
      char chunk[64 << 10];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      bool keep = n > 0;
      if (keep) buf.append(chunk, static_cast<size_t>(n));
      // One read can bring several messages or a piece of one. With 150 bytes buffered and a first
      // length of 100, that message is answered and the other 50 bytes wait for more.
      while (keep && buf.size() >= 4) {
        base::Result<size_t> len = MessageLength(buf);
        if (!len.ok()) {
          keep = false;
          break;
        }
        if (buf.size() < len.value()) break;
        base::Result<Request> req =
            ParseRequest(std::string_view(buf).substr(0, len.value()));
        // The request owns copies of its strings, so its bytes can leave the buffer before it is
        // answered.
        buf.erase(0, len.value());
        keep = req.ok() &&
               SendAll(fd, testutil::Reply(req->request_id, req->op_code,
                                           Answer(req.value())));
      }
      if (!keep) {
        close(fd);
        conns.erase(fd);
      }
    }
  }
  for (const auto& [fd, buf] : conns) close(fd);
}

}  // namespace quorvane::mongo::testutil
