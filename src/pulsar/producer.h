#pragma once

// A Pulsar producer of ours over the binary protocol: connects to the
// service URL (pulsar://, or pulsar+ssl:// with TLS checking the broker's
// host name), authenticates by token, looks the topic up (following
// redirects, connecting to the owning broker), registers a producer and
// sends messages one at a time, each waiting for its receipt.
//
// Pings from the broker are answered while a call waits. The producer
// starts no thread; a broker that drops the connection between sends
// fails the next send.
//
// Thread-safety: one producer belongs to one thread at a time.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/pulsar/frame.h"
#include "src/transport/conn.h"
#include "src/transport/tls.h"

namespace quorvane::pulsar {

struct Options {
  std::string service_url{};  // pulsar://host:port or pulsar+ssl://host:port
  std::string token{};        // empty: no authentication
  // Used for TLS service URLs; must outlive the producer.
  const transport::TlsSettings* tls = nullptr;
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds operation_timeout{20000};
  std::chrono::milliseconds send_timeout{20000};
};

struct OutgoingMessage {
  std::string_view payload;
  std::vector<KeyValue> properties;
  uint64_t event_time_ms = 0;  // 0: none
};

class Producer {
 public:
  // Connects, looks `topic` up and registers a producer on it, each step
  // bounded by the options' time-outs within `ctx`.
  static base::Result<std::unique_ptr<Producer>> Create(
      const base::Context& ctx, const Options& options, std::string topic);
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Sends one message and waits for the broker's receipt; the broker's
  // refusal is the error.
  base::Error Send(const base::Context& ctx, const OutgoingMessage& message);

  // Closes the producer on the broker (waiting at most a second for its
  // answer) and the connection.
  void Close();

  const std::string& name() const { return name_; }

 private:
  Producer(Options options, std::string topic)
      : options_(std::move(options)), topic_(std::move(topic)) {}

  // Dials `url` and exchanges CONNECT for CONNECTED; `proxy_to` asks the
  // service to forward to that broker.
  base::Error Connect(const base::Context& ctx, std::string_view url,
                      std::string_view proxy_to);
  base::Error Lookup(const base::Context& ctx);
  base::Error Write(const base::Context& ctx, std::string_view wire);
  // The next frame that is not a ping (pings are answered here).
  base::Error Next(const base::Context& ctx, Frame* frame);
  // Reads until the answer to request `id` arrives; an ERROR for it is the
  // error.
  base::Error AwaitRequest(const base::Context& ctx, uint64_t id, Frame* frame);

  Options options_;
  std::string topic_;
  std::string name_;
  std::unique_ptr<transport::Conn> conn_;
  std::string buffer_;
  uint64_t next_request_ = 0;
  uint64_t sequence_ = 0;
  static constexpr uint64_t kProducerId = 0;
};

// The protocol version this producer speaks.
inline constexpr int32_t kProtocolVersion = 13;

}  // namespace quorvane::pulsar
