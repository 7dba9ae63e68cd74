#pragma once

// An MQTT 3.1.1 client over one connection (TCP, or TLS checking the host
// name): publishes at QoS 0, 1 and 2, waiting for each message's
// handshake, and subscribes with acknowledgement by hand: a message of QoS
// 1 or 2 that Receive hands out stays unacknowledged until Ack, so a
// consumer acknowledges only what it has safely taken.
//
// The client starts no thread. It reads only while a call waits, so
// packets the broker sends meanwhile (messages, releases of QoS 2
// messages) are taken at the next call. A connection found closed when a
// call begins is dialled again, the subscriptions renewed, before the call
// goes on (the reconnection between calls); a connection lost during a
// call fails that call.
//
// Thread-safety: one client belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/mqtt/packet.h"
#include "src/transport/conn.h"
#include "src/transport/tls.h"

namespace quorvane::mqtt {

struct Options {
  std::string address{};  // host:port
  // Null: plain TCP. Must outlive the client.
  const transport::TlsSettings* tls = nullptr;
  // Empty: a fresh random identifier (RandomClientId).
  std::string client_id{};
  std::string username{};
  std::string password{};
  std::chrono::seconds keep_alive{30};
  // Bounds the dial and the broker's CONNACK, within the caller's context.
  std::chrono::milliseconds connect_timeout{10000};
  // A connection idle this long is probed for a close by the broker (a
  // wait of a millisecond) before the next call uses it.
  std::chrono::milliseconds idle_probe{1000};
  bool clean_session = true;
  bool reconnect = true;
};

// Where a broker URL points: "host:port" and whether TLS is used. Schemes
// tcp and mqtt (port 1883 by default), ssl, tls and mqtts (8883); a
// WebSocket scheme is refused.
struct Broker {
  std::string address;
  bool tls = false;
};
base::Result<Broker> ParseBrokerURL(std::string_view url);

// 23 characters of the base32 alphabet (A to Z, 2 to 7) from the secure
// random source: the longest identifier every broker must accept.
std::string RandomClientId();

// A message delivered on a subscription.
struct Message {
  std::string topic;
  std::string payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t id = 0;  // for Ack; 0 at QoS 0
};

class Client {
 public:
  // Connects under `ctx` and `options.connect_timeout`; the broker's
  // refusal (ConnAckText) is the error.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx,
                                                    Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Publishes one message and waits for its handshake: none at QoS 0,
  // PUBACK at 1, PUBREC and PUBCOMP at 2.
  // REQUIRES: qos <= 2.
  base::Error Publish(const base::Context& ctx, std::string_view topic,
                      std::string_view payload, uint8_t qos, bool retain);

  // Subscribes and waits for the broker's grant: the QoS granted per
  // filter, 0x80 for a refused one. Kept for renewal after a reconnection.
  base::Result<std::vector<uint8_t>> Subscribe(
      const base::Context& ctx, std::span<const Subscription> subscriptions);

  // The next message, waiting until one arrives or `ctx` ends.
  base::Result<Message> Receive(const base::Context& ctx);

  // Acknowledges a message that Receive handed out: PUBACK at QoS 1, PUBREC
  // at 2 (the broker's release is answered when it arrives); nothing at 0.
  base::Error Ack(const base::Context& ctx, const Message& message);

  // Sends DISCONNECT, waiting at most `quiesce` for it to go out, and
  // closes the connection. Later calls fail.
  void Disconnect(std::chrono::milliseconds quiesce);

  const std::string& client_id() const { return options_.client_id; }
  // How many times the connection was dialled again.
  int reconnects() const { return reconnects_; }

 private:
  explicit Client(Options options) : options_(std::move(options)) {}

  base::Error Connect(const base::Context& ctx);
  // Before a call: takes what arrived since the last one and dials again
  // when the broker has closed the connection.
  base::Error Ready(const base::Context& ctx);
  base::Error Write(const base::Context& ctx, std::string_view wire);
  // The next packet, read and handled: messages are queued, releases
  // answered. `*packet` is the packet itself.
  base::Error Next(const base::Context& ctx, Packet* packet);
  // Reads packets until one of `type` with identifier `id` arrives.
  base::Error Await(const base::Context& ctx, Type type, uint16_t id);
  uint16_t NextId();

  Options options_;
  std::unique_ptr<transport::Conn> conn_;
  std::string buffer_;  // bytes read past the last packet
  std::deque<Message> inbox_;
  std::vector<Subscription> subscriptions_;
  std::chrono::steady_clock::time_point last_io_{};
  uint16_t last_id_ = 0;
  int reconnects_ = 0;
  bool closed_ = false;
};

}  // namespace quorvane::mqtt
