#pragma once

// A Redis client over one connection (TCP, or TLS checking the host name):
// logs in, selects the database, and runs pipelines of commands.
//
// Thread-safety: one client belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/redis/resp.h"
#include "src/transport/conn.h"
#include "src/transport/tls.h"

namespace quorvane::redis {

struct Options {
  std::string address{};  // host:port
  std::string username{};
  std::string password{};
  int64_t db = 0;
  const transport::TlsSettings* tls = nullptr;  // null: plain TCP
};

class Client {
 public:
  // Connects under `ctx`; AUTH when a password is given (with the user
  // name when one is), SELECT when `db` is not 0. The server's refusal is
  // the error.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    const Options& options);

  // Writes `commands` (`count` commands as AppendCommand encodes them) in
  // one go and reads their `count` replies. The error of the first command
  // the server refused (its text as the server gives it), else the
  // replies.
  base::Result<std::vector<Reply>> Pipeline(const base::Context& ctx,
                                            std::string_view commands,
                                            size_t count);

  // Reads the next reply without sending anything: what the server pushes
  // to a subscriber. Waits as long as `ctx` lets it; an error reply is the
  // error.
  base::Result<Reply> Receive(const base::Context& ctx);

  void Close() { conn_->Close(); }

 private:
  explicit Client(std::unique_ptr<transport::Conn> conn)
      : conn_(std::move(conn)) {}

  // The next reply, from buffer_ and then the connection.
  base::Result<Reply> ReadReply(const base::Context& ctx);

  std::unique_ptr<transport::Conn> conn_;
  std::string buffer_;  // bytes read and not yet taken from start_ on
  size_t start_ = 0;
};

}  // namespace quorvane::redis
