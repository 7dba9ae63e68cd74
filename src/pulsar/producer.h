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
#include "src/pulsar/session.h"

namespace quorvane::pulsar {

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
      : session_(std::move(options)), topic_(std::move(topic)) {}

  Session session_;
  std::string topic_;
  std::string name_;
  uint64_t sequence_ = 0;
  static constexpr uint64_t kProducerId = 0;
};

}  // namespace quorvane::pulsar
