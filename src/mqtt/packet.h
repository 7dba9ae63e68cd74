#pragma once

// MQTT 3.1.1 control packets as a client writes and reads them: writers
// for the packets a client sends, and a bounded reader of the packets a
// broker sends to a client.
//
// Thread-safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"

namespace quorvane::mqtt {

// The largest packet (fixed header included) the reader takes by default;
// the protocol allows 256 MiB.
inline constexpr size_t kMaxPacket = 64 << 20;

enum class Type : uint8_t {
  kConnect = 1,
  kConnAck = 2,
  kPublish = 3,
  kPubAck = 4,
  kPubRec = 5,
  kPubRel = 6,
  kPubComp = 7,
  kSubscribe = 8,
  kSubAck = 9,
  kUnsubscribe = 10,
  kUnsubAck = 11,
  kPingReq = 12,
  kPingResp = 13,
  kDisconnect = 14,
};

struct ConnectFields {
  std::string_view client_id;
  std::string_view username;  // empty: none
  std::string_view password;  // empty: none
  uint16_t keep_alive_seconds = 30;
  bool clean_session = true;
};

struct Subscription {
  std::string topic_filter;
  uint8_t qos = 1;
};

void AppendConnect(std::string* out, const ConnectFields& f);
// REQUIRES: qos <= 2; `id` non-zero when qos > 0.
void AppendPublish(std::string* out, std::string_view topic,
                   std::string_view payload, uint8_t qos, bool retain,
                   bool dup, uint16_t id);
// PUBACK, PUBREC, PUBREL or PUBCOMP of packet `id`.
void AppendAck(std::string* out, Type type, uint16_t id);
void AppendSubscribe(std::string* out, uint16_t id,
                     std::span<const Subscription> subscriptions);
void AppendPingReq(std::string* out);
void AppendDisconnect(std::string* out);

// A packet a broker sends to a client. Which members are set depends on
// `type`.
struct Packet {
  Type type = Type::kPingResp;
  uint16_t id = 0;               // acknowledgements, SUBACK, PUBLISH qos>0
  bool session_present = false;  // CONNACK
  uint8_t return_code = 0;       // CONNACK
  uint8_t qos = 0;               // PUBLISH
  bool retain = false;           // PUBLISH
  bool dup = false;              // PUBLISH
  std::string topic;             // PUBLISH
  std::string payload;           // PUBLISH
  std::vector<uint8_t> granted;  // SUBACK: 0, 1, 2 or 0x80 per filter
};

// What ReadPacket found at the start of its input.
enum class Parse : uint8_t { kComplete, kIncomplete, kInvalid };

// Reads one packet from the start of `in`: kComplete with `*packet` and
// `*used`, kIncomplete when more bytes are needed, kInvalid (with `*error`
// set) for bytes that are no packet a broker sends to a client, malformed
// fields, or a packet longer than `max_size`.
Parse ReadPacket(std::string_view in, size_t max_size, Packet* packet,
                 size_t* used, base::Error* error);

// The broker's refusal text of a CONNACK return code other than 0.
std::string ConnAckText(uint8_t code);

}  // namespace quorvane::mqtt
