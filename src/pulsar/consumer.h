#pragma once

// A Pulsar consumer of ours over the binary protocol: one subscription on
// one topic through a Session, with the broker's flow control (a window of
// permits, topped up as messages are taken), individual acknowledgements
// and immediate redelivery requests for refused messages.
//
// Messages that a producer packed into one batch entry are not unpacked:
// the entry's payload is taken as one message.
//
// Thread-safety: one consumer belongs to one thread at a time; it starts
// no thread.

#include <cstdint>
#include <memory>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/pulsar/frame.h"
#include "src/pulsar/session.h"

namespace quorvane::pulsar {

struct IncomingMessage {
  std::string payload;
  std::string key;  // empty: none
  uint64_t ledger_id = 0;
  uint64_t entry_id = 0;
  int32_t partition = -1;
};

class Consumer {
 public:
  // Connects, looks `topic` up and subscribes under `subscription`, each
  // step bounded by the options' time-outs within `ctx`; then grants the
  // broker `queue` permits.
  static base::Result<std::unique_ptr<Consumer>> Subscribe(
      const base::Context& ctx, const Options& options, std::string topic,
      std::string subscription, SubscriptionType type, uint32_t queue);
  ~Consumer();
  Consumer(const Consumer&) = delete;
  Consumer& operator=(const Consumer&) = delete;

  // The next message, waiting as long as `ctx` lets it.
  base::Result<IncomingMessage> Receive(const base::Context& ctx);
  // Acknowledges `m` alone; the broker does not answer.
  base::Error Ack(const base::Context& ctx, const IncomingMessage& m);
  // Asks the broker to deliver `m` again.
  base::Error Nack(const base::Context& ctx, const IncomingMessage& m);

  // Closes the consumer on the broker (waiting at most a second for its
  // answer) and the connection.
  void Close();

 private:
  Consumer(Options options, uint32_t queue)
      : session_(std::move(options)), queue_(queue) {}

  base::Error Grant(const base::Context& ctx, uint32_t permits);
  Command About(const IncomingMessage& m, CommandType type) const;

  Session session_;
  const uint32_t queue_;
  uint32_t taken_ = 0;  // messages received since the last grant
  static constexpr uint64_t kConsumerId = 0;
};

}  // namespace quorvane::pulsar
