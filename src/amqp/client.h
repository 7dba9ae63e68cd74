#pragma once

// An AMQP 0-9-1 publisher on the system's AMQP C library, kept out of this
// header: one connection, one channel in publisher-confirm mode, mandatory
// publishes whose returns and confirmations are read back in groups.
//
// The library's calls block on the socket. Every one of them is bounded by
// the caller's context: a watcher (Watch) shuts the socket down when the
// context ends, which ends whatever call waits on it, and the library's
// own time-outs are the time left until the deadline.
//
// Thread-safety: one connection belongs to one thread at a time; only the
// watcher's shutdown comes from another thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/transport/tls.h"

namespace quorvane::amqp {

struct Options {
  // amqp://host[:port][/vhost] or amqps://...; user information in it is
  // not used.
  std::string url{};
  std::string username{};  // PLAIN is the only mechanism offered
  std::string password{};
  // Used for amqps addresses: the broker's chain and host name are checked.
  const transport::TlsSettings* tls = nullptr;
};

struct Message {
  std::string_view exchange{};  // empty: the default exchange
  std::string_view routing_key{};
  std::string_view content_type{};
  std::string_view body{};
};

// What a group of confirmations gave.
struct Confirms {
  bool nacked = false;    // the broker refused at least one message
  bool returned = false;  // at least one mandatory message found no queue
};

// The publishing side the destination drives: a channel in confirm mode.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes with mandatory set, persistent, with the content type and
  // no other property or header.
  virtual base::Error Publish(const base::Context& ctx, const Message& m) = 0;
  // Messages published since the last WaitConfirms.
  virtual size_t pending() const = 0;
  // Reads until every pending message is confirmed or refused, noting the
  // returns that arrive meanwhile; then nothing is pending.
  virtual base::Result<Confirms> WaitConfirms(const base::Context& ctx) = 0;
};

class Connection : public Publisher {
 public:
  // Opens the socket, logs in, opens channel 1 and puts it in confirm
  // mode, all under `ctx`.
  static base::Result<std::unique_ptr<Connection>> Dial(
      const base::Context& ctx, const Options& options);
  // Closes gracefully, cutting the socket when the broker does not answer
  // within a second.
  ~Connection() override;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // While the returned handle lives, the end of `ctx` shuts the socket
  // down.
  [[nodiscard]] base::CancelCallback Watch(const base::Context& ctx);

  base::Error Publish(const base::Context& ctx, const Message& m) override;
  size_t pending() const override;
  base::Result<Confirms> WaitConfirms(const base::Context& ctx) override;

  // The connection's state, shared with Consumer (client.cc).
  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What Consumer::Next answers when the deliveries stop: the connection or
// the channel was closed or lost, or the broker cancelled the consumer.
inline constexpr base::ErrorSentinel ErrDeliveriesClosed{
    "amqp: deliveries closed"};

struct ConsumerOptions {
  // amqp://user:password@host[:port][/vhost] or amqps://...; the login
  // and the virtual host come from it.
  std::string url{};
  // Used for amqps addresses: the broker's chain and host name are checked.
  const transport::TlsSettings* tls = nullptr;
  std::string queue{};
  std::string consumer_tag{};
  // Unacknowledged messages the broker sends ahead; no byte limit.
  uint16_t prefetch = 32;
  std::chrono::seconds heartbeat{10};
};

struct Delivery {
  uint64_t tag = 0;
  std::string exchange;
  std::string routing_key;
  std::string body;
};

// A consumer of one queue on channel 1 with acknowledgement by hand; the
// queue is neither declared nor bound here.
class Consumer {
 public:
  // Opens the socket, logs in, opens the channel, sets the prefetch and
  // starts consuming, all under `ctx`.
  static base::Result<std::unique_ptr<Consumer>> Dial(
      const base::Context& ctx, const ConsumerOptions& options);
  // Closes gracefully, cutting the socket when the broker does not answer
  // within a second; what was not acknowledged goes back to the queue.
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // While the returned handle lives, the end of `ctx` shuts the socket
  // down.
  [[nodiscard]] base::CancelCallback Watch(const base::Context& ctx);

  // The next delivery, waiting until one arrives, the deliveries stop
  // (ErrDeliveriesClosed) or `ctx` ends (its error).
  base::Result<Delivery> Next(const base::Context& ctx);
  base::Error Ack(const base::Context& ctx, uint64_t tag);
  // Gives the message back to the queue.
  base::Error Requeue(const base::Context& ctx, uint64_t tag);

 private:
  explicit Consumer(std::unique_ptr<Connection::Impl> impl);
  std::unique_ptr<Connection::Impl> impl_;
};

}  // namespace quorvane::amqp
