#pragma once

// Frames of the Pulsar binary protocol, both directions: a simple frame
// (size, command size, command) and a payload frame (the same, then the
// magic number, a CRC-32C over the metadata and payload, the metadata and
// the payload). Commands and message metadata are protobuf messages,
// written and read here field by field for the commands a producer and
// the broker exchange; a command of another type is read as its type
// alone.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace quorvane::pulsar {

// The largest frame the reader takes: the broker's default message limit
// (5 MiB) with room for the command and metadata.
inline constexpr size_t kMaxFrame = 5 * 1024 * 1024 + 64 * 1024;

inline constexpr uint16_t kMagicCrc32c = 0x0e01;

enum class CommandType : int32_t {
  kConnect = 2,
  kConnected = 3,
  kSubscribe = 4,
  kProducer = 5,
  kSend = 6,
  kSendReceipt = 7,
  kSendError = 8,
  kMessage = 9,
  kAck = 10,
  kFlow = 11,
  kSuccess = 13,
  kError = 14,
  kCloseProducer = 15,
  kCloseConsumer = 16,
  kProducerSuccess = 17,
  kPing = 18,
  kPong = 19,
  kRedeliverUnacknowledgedMessages = 20,
  kLookup = 23,
  kLookupResponse = 24,
};

// How a subscription spreads messages over its consumers.
enum class SubscriptionType : int32_t {
  kExclusive = 0,
  kShared = 1,
  kFailover = 2,
  kKeyShared = 3
};

// The answer types of a topic lookup.
enum class LookupType : int32_t { kRedirect = 0, kConnect = 1, kFailed = 2 };

// One command; the members its type carries are set, the rest stay at
// their defaults.
struct Command {
  CommandType type = CommandType::kPing;
  // CONNECT
  std::string client_version{};
  std::string auth_method_name{};
  std::string auth_data{};
  int32_t protocol_version = 0;  // also CONNECTED
  std::string proxy_to_broker_url{};
  // CONNECTED
  std::string server_version{};
  int32_t max_message_size = 0;
  // PRODUCER, LOOKUP
  std::string topic{};
  uint64_t producer_id = 0;  // also SEND, SEND_RECEIPT, SEND_ERROR, CLOSE_PRODUCER
  uint64_t request_id = 0;   // requests and their answers
  std::string producer_name{};  // also PRODUCER_SUCCESS
  // SEND, SEND_RECEIPT, SEND_ERROR
  uint64_t sequence_id = 0;
  int32_t num_messages = 0;  // SEND; 0: not written
  // The message ID of SEND_RECEIPT, MESSAGE, ACK and
  // REDELIVER_UNACKNOWLEDGED_MESSAGES (one message each); partition -1:
  // none.
  uint64_t ledger_id = 0;
  uint64_t entry_id = 0;
  int32_t partition = -1;
  // SUBSCRIBE, FLOW, MESSAGE, ACK, REDELIVER_UNACKNOWLEDGED_MESSAGES,
  // CLOSE_CONSUMER
  uint64_t consumer_id = 0;
  // SUBSCRIBE (also `topic`, `request_id`)
  std::string subscription{};
  SubscriptionType sub_type = SubscriptionType::kExclusive;
  std::string consumer_name{};
  // FLOW
  uint32_t message_permits = 0;
  // MESSAGE
  uint32_t redelivery_count = 0;
  // ERROR, SEND_ERROR, LOOKUP_RESPONSE
  int32_t error = 0;
  std::string message{};
  // PRODUCER_SUCCESS
  int64_t last_sequence_id = -1;
  // LOOKUP, LOOKUP_RESPONSE
  bool authoritative = false;
  // LOOKUP_RESPONSE
  std::string broker_service_url{};
  std::string broker_service_url_tls{};
  LookupType lookup = LookupType::kFailed;
  bool proxy_through_service_url = false;
};

struct KeyValue {
  std::string key{};
  std::string value{};
  bool operator==(const KeyValue&) const = default;
};

struct MessageMetadata {
  std::string producer_name{};
  uint64_t sequence_id = 0;
  uint64_t publish_time = 0;  // milliseconds since the epoch
  std::vector<KeyValue> properties{};
  uint64_t event_time = 0;  // milliseconds since the epoch; 0: none
  std::string partition_key{};  // the message's key; empty: none
};

// The protobuf encoding of a command (BaseCommand) and of metadata.
std::string EncodeCommand(const Command& command);
std::string EncodeMetadata(const MessageMetadata& metadata);

void AppendFrame(std::string* out, const Command& command);
void AppendPayloadFrame(std::string* out, const Command& command,
                        const MessageMetadata& metadata,
                        std::string_view payload);

struct Frame {
  Command command{};
  bool has_payload = false;
  MessageMetadata metadata{};
  std::string payload{};
};

// What ReadFrame found at the start of its input.
enum class Parse : uint8_t { kComplete, kIncomplete, kInvalid };

// Reads one frame from the start of `in`: kComplete with `*frame` and
// `*used`, kIncomplete when more bytes are needed, kInvalid (with `*error`
// set) for a frame longer than `max_size`, sizes that do not add up, a
// malformed command or metadata, a missing magic number or a checksum that
// does not match.
Parse ReadFrame(std::string_view in, size_t max_size, Frame* frame,
                size_t* used, base::Error* error);

}  // namespace quorvane::pulsar
