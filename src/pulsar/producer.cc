/*
 * Registers a producer on one topic and publishes messages over a Session, one at a time. Create
 * opens the session, then stores the name and first sequence number that Send puts into its
 * frames. Send writes a message and reads the same connection until the matching receipt or
 * refusal turns up.
 */
#include "src/pulsar/producer.h"

#include "src/base/clock.h"

namespace quorvane::pulsar {

base::Result<std::unique_ptr<Producer>> Producer::Create(
    const base::Context& ctx, const Options& options, std::string topic) {
  std::unique_ptr<Producer> p(new Producer(options, std::move(topic)));
  QV_RETURN_IF_ERROR(p->session_.Open(ctx, p->topic_));
  auto [octx, cancel] = base::WithTimeout(ctx, options.operation_timeout);
  Command producer{.type = CommandType::kProducer,
                   .topic = p->topic_,
                   .producer_id = kProducerId,
                   .request_id = p->session_.NextRequestId()};
  std::string wire;
  AppendFrame(&wire, producer);
  QV_RETURN_IF_ERROR(p->session_.Write(octx, wire));
  Frame answer;
  QV_RETURN_IF_ERROR(p->session_.AwaitRequest(octx, producer.request_id, &answer));
  if (answer.command.type != CommandType::kProducerSuccess) {
    return Unexpected(answer, "PRODUCER_SUCCESS");
  }
  p->name_ = answer.command.producer_name;
  // Numbering goes on from the last number the broker reports: 41 makes the first send 42, and -1
  // makes it 0.
  p->sequence_ = static_cast<uint64_t>(answer.command.last_sequence_id + 1);
  return p;
}

Producer::~Producer() = default;

base::Error Producer::Send(const base::Context& ctx,
                           const OutgoingMessage& message) {
  auto [sctx, cancel] = base::WithTimeout(ctx, session_.options().send_timeout);
  // Taken before the write, so a send that fails still uses up its number.
  const uint64_t seq = sequence_++;
  Command send{.type = CommandType::kSend,
               .producer_id = kProducerId,
               .sequence_id = seq,
               .num_messages = 1};
  MessageMetadata md{
      .producer_name = name_,
      .sequence_id = seq,
      .publish_time = static_cast<uint64_t>(
          base::UnixMillis(base::SystemClock().WallNow())),
      .properties = message.properties,
      .event_time = message.event_time_ms,
  };
  std::string wire;
  AppendPayloadFrame(&wire, send, md, message.payload);
  QV_RETURN_IF_ERROR(session_.Write(sctx, wire));
  Frame answer;
  for (;;) {
    QV_RETURN_IF_ERROR(session_.Next(sctx, &answer));
    const Command& c = answer.command;
    // Checked ahead of the sequence filter below, which would skip it: this command answers no
    // particular send.
    if (c.type == CommandType::kCloseProducer) {
      return base::Error::New("pulsar: producer closed by the broker");
    }
    // A receipt for an earlier send that timed out can still arrive; its older number keeps it
    // from passing for this one.
    if (c.sequence_id != seq || c.producer_id != kProducerId) continue;
    if (c.type == CommandType::kSendReceipt) return base::Error();
    if (c.type == CommandType::kSendError) {
      return base::Error::New("pulsar: send: " + c.message);
    }
  }
}

void Producer::Close() {
  session_.CloseWith(
      {.type = CommandType::kCloseProducer, .producer_id = kProducerId});
}

}  // namespace quorvane::pulsar
