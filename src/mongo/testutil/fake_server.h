#pragma once

// A MongoDB deployment of one standalone server, faked on a loopback port
// for tests: it answers hello (also as the legacy OP_QUERY handshake),
// ping, insert and serverStatus (a fixed status: version "x", uptime,
// connections {current: 5, available: 100}, opcounters {insert: 7,
// query: 9}, an array "locks"), records every command, and keeps what
// was inserted. It knows no authentication and no TLS. An insert can be
// told to fail at a document index, as a server refusing that document
// would.
//
// Thread-safety: one serving thread, owned and joined by the object; the
// accessors may be called from any thread.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/mongo/testutil/wire.h"

namespace quorvane::mongo::testutil {

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "mongodb://127.0.0.1:<port>".
  std::string Uri() const;

  struct Command {
    std::string name;      // "insert", "ping", "hello", ...
    std::string database;
    std::string body;      // canonical extended JSON
    std::vector<std::string> documents;  // canonical extended JSON
  };
  std::vector<Command> Commands() const QV_EXCLUDES(mu_);
  // The commands of this name.
  std::vector<Command> Commands(const std::string& name) const
      QV_EXCLUDES(mu_);
  // Every document inserted so far (canonical extended JSON), in order.
  std::vector<std::string> Stored() const QV_EXCLUDES(mu_);
  // The next inserts refuse the document at `index` (a duplicate key) and
  // keep those before it; -1: accept everything.
  void FailInsertAt(int index) { fail_at_ = index; }

 private:
  void Serve();
  // The reply document (BSON) to one command.
  std::string Answer(const Request& req) QV_EXCLUDES(mu_);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> fail_at_{-1};
  mutable base::Mutex mu_;
  std::vector<Command> commands_ QV_GUARDED_BY(mu_);
  std::vector<std::string> stored_ QV_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace quorvane::mongo::testutil
