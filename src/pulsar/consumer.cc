/*
 * Receives messages of one subscription over a session, with flow control by permits. Subscribe
 * opens the session, registers the consumer and grants the first window; Receive then reads frames
 * and renews the permits as messages are taken. Ack and Nack send the ids of a received message
 * back over the same session, and Close ends it with a close command.
 */
#include "src/pulsar/consumer.h"

#include <chrono>
#include <utility>

namespace quorvane::pulsar {

base::Result<std::unique_ptr<Consumer>> Consumer::Subscribe(
    const base::Context& ctx, const Options& options, std::string topic,
    std::string subscription, SubscriptionType type, uint32_t queue) {
  std::unique_ptr<Consumer> c(new Consumer(options, queue));
  // Open reads the topic before it is moved into the command below, so this order matters. It runs
  // under the caller's context; the operation timeout covers the steps from the subscribe write to
  // the first grant.
  QV_RETURN_IF_ERROR(c->session_.Open(ctx, topic));
  auto [octx, cancel] = base::WithTimeout(ctx, options.operation_timeout);
  Command subscribe{.type = CommandType::kSubscribe,
                    .topic = std::move(topic),
                    .request_id = c->session_.NextRequestId(),
                    .consumer_id = kConsumerId,
                    .subscription = std::move(subscription),
                    .sub_type = type};
  std::string wire;
  AppendFrame(&wire, subscribe);
  QV_RETURN_IF_ERROR(c->session_.Write(octx, wire));
  Frame answer;
  QV_RETURN_IF_ERROR(
      c->session_.AwaitRequest(octx, subscribe.request_id, &answer));
  // The request id ties the answer to this subscribe; an answer of another type is turned into an
  // error, and the unfinished consumer is destroyed on return.
  if (answer.command.type != CommandType::kSuccess) {
    return Unexpected(answer, "SUCCESS");
  }
  QV_RETURN_IF_ERROR(c->Grant(octx, queue));
  return c;
}

Consumer::~Consumer() = default;

base::Error Consumer::Grant(const base::Context& ctx, uint32_t permits) {
  std::string wire;
  AppendFrame(&wire, Command{.type = CommandType::kFlow,
                             .consumer_id = kConsumerId,
                             .message_permits = permits});
  return session_.Write(ctx, wire);
}

base::Result<IncomingMessage> Consumer::Receive(const base::Context& ctx) {
  // The window is topped up once half of it is used, so the broker keeps
  // sending while the rest is worked through.
  if (taken_ >= (queue_ + 1) / 2) {
    QV_RETURN_IF_ERROR(Grant(ctx, taken_));
    // Reset only after the write succeeded; when Grant fails the count stays, and the next Receive
    // tries to grant the same permits again.
    taken_ = 0;
  }
  Frame f;
  for (;;) {
    QV_RETURN_IF_ERROR(session_.Next(ctx, &f));
    const Command& c = f.command;
    if (c.type == CommandType::kCloseConsumer) {
      return base::Error::New("pulsar: consumer closed by the broker");
    }
    if (c.type != CommandType::kMessage || c.consumer_id != kConsumerId ||
        !f.has_payload) {
      continue;
    }
    ++taken_;
    return IncomingMessage{.payload = std::move(f.payload),
                           .key = std::move(f.metadata.partition_key),
                           .ledger_id = c.ledger_id,
                           .entry_id = c.entry_id,
                           .partition = c.partition};
  }
}

Command Consumer::About(const IncomingMessage& m, CommandType type) const {
  return Command{.type = type,
                 .ledger_id = m.ledger_id,
                 .entry_id = m.entry_id,
                 .partition = m.partition,
                 .consumer_id = kConsumerId};
}

base::Error Consumer::Ack(const base::Context& ctx, const IncomingMessage& m) {
  std::string wire;
  AppendFrame(&wire, About(m, CommandType::kAck));
  return session_.Write(ctx, wire);
}

// Asks for redelivery of this one message, named by its ledger, entry and partition. As with Ack,
// success means the command was written; no answer is awaited.
base::Error Consumer::Nack(const base::Context& ctx, const IncomingMessage& m) {
  std::string wire;
  AppendFrame(&wire, About(m, CommandType::kRedeliverUnacknowledgedMessages));
  return session_.Write(ctx, wire);
}

void Consumer::Close() {
  session_.CloseWith(
      {.type = CommandType::kCloseConsumer, .consumer_id = kConsumerId});
}

}  // namespace quorvane::pulsar
