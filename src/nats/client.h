#pragma once

// A NATS client connection (core publish and flush, JetStream publish) on
// the system's NATS C library, kept out of this header.
//
// Every call that waits is bounded by the caller's context: the library's
// time-outs are the time left until the deadline, and a context that is
// cancelled closes the connection, which ends the library's wait.
//
// Thread-safety: one connection belongs to one thread at a time.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::nats {

struct Options {
  std::string url{};   // nats://host:port, tls://host:port, or several by ","
  std::string name{};  // the client name the server shows
  std::string username{};  // non-empty: user and password are sent
  std::string password{};
  std::string token{};  // non-empty: sent as the token
  // Non-null: TLS with these settings, the host name always checked.
  const transport::TlsSettings* tls = nullptr;
  std::chrono::milliseconds connect_timeout{10000};
};

class Connection {
 public:
  // Connects under `ctx`, waiting at most the connect time-out. The
  // connection does not reconnect: a broken connection fails its next
  // call, and its owner builds a new one.
  static base::Result<std::unique_ptr<Connection>> Connect(
      const base::Context& ctx, const Options& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Queues a message with no reply subject and no headers.
  base::Error Publish(std::string_view subject, std::string_view data);
  // Waits until the server has answered a ping sent after everything
  // queued so far.
  base::Error Flush(const base::Context& ctx);
  // Publishes through JetStream and waits for the stream's acknowledgement.
  base::Error JetStreamPublish(const base::Context& ctx,
                               std::string_view subject,
                               std::string_view data);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::nats
