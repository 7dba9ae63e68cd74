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
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

struct __natsMsg;
struct __natsSubscription;

namespace quorvane::nats {

class Subscription;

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

  // While the returned handle lives, the end of `ctx` closes the
  // connection, which ends every wait on it (a subscription's too).
  [[nodiscard]] base::CancelCallback Watch(const base::Context& ctx);

  // A core subscription read with Subscription::Next. Beyond
  // `pending_messages` or `pending_bytes` waiting to be read the library
  // drops messages and the next read fails with its slow-consumer error.
  base::Result<std::unique_ptr<Subscription>> Subscribe(
      std::string_view subject, int pending_messages, int pending_bytes);

  // A pull subscription bound to the JetStream durable consumer `durable`
  // of the stream that holds `subject`, read with Subscription::Fetch and
  // acknowledged by hand. A consumer that does not exist yet is created
  // with that filter subject and explicit acknowledgement, starting at the
  // stream's first message. Each request waits under `ctx`.
  base::Result<std::unique_ptr<Subscription>> BindDurable(
      const base::Context& ctx, std::string_view subject,
      std::string_view durable);

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct Received {
  std::string subject;
  std::string data;
};

// A JetStream message that awaits its acknowledgement; a message neither
// acknowledged nor refused is delivered again after the consumer's wait.
class Pulled {
 public:
  explicit Pulled(__natsMsg* msg) : msg_(msg) {}
  ~Pulled();
  Pulled(Pulled&& other) noexcept : msg_(other.msg_) { other.msg_ = nullptr; }
  Pulled& operator=(Pulled&&) = delete;
  Pulled(const Pulled&) = delete;

  std::string_view subject() const;
  std::string_view data() const;
  // Acknowledges and waits for the server's confirmation under `ctx`.
  base::Error Ack(const base::Context& ctx);
  // Asks for a new delivery at once, without waiting for the server.
  base::Error Nak();

 private:
  __natsMsg* msg_;
};

// One subscription of a Connection; removed when destroyed, which must
// happen before the connection is.
class Subscription {
 public:
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // Core: the next message, waiting until one arrives or `ctx` ends (the
  // connection's watcher ends the wait).
  base::Result<Received> Next(const base::Context& ctx);
  // Pull: up to `batch` messages, waiting at most `wait`; none when none
  // came within it.
  base::Result<std::vector<Pulled>> Fetch(const base::Context& ctx, int batch,
                                          std::chrono::milliseconds wait);

 private:
  friend class Connection;
  explicit Subscription(__natsSubscription* sub) : sub_(sub) {}
  __natsSubscription* sub_;
};

}  // namespace quorvane::nats
