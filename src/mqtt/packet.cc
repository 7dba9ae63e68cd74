/*
 * Turns packet fields into wire bytes and back, keeping no state between calls. The writers append
 * to the caller's string, and each works out the size of its body first, because the fixed header
 * with that length goes out ahead of it. ReadPacket works on the front of a byte buffer: on
 * kIncomplete the caller retries with more bytes, and on kComplete it drops `*used` bytes before
 * reading the next packet.
 */
#include "src/mqtt/packet.h"

#include <fmt/format.h>

namespace quorvane::mqtt {
namespace {

// High byte first, as MQTT sends its integers: 0x0102 becomes 01 02.
void AppendU16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xff));
}

// The prefix counts bytes, not characters: "MQTT" becomes 00 04 and the four letters.
void AppendText(std::string* out, std::string_view s) {
  AppendU16(out, static_cast<uint16_t>(s.size()));
  out->append(s);
}

// The fixed header: type and flags, then the remaining length in up to
// four bytes of seven bits each.
void AppendHeader(std::string* out, Type type, uint8_t flags,
                  size_t remaining) {
  // The type fills the high four bits: PUBLISH (3) with flags 1 gives 0x31.
  out->push_back(static_cast<char>((static_cast<uint8_t>(type) << 4) | flags));
  // Lowest seven bits first, with the top bit set while more follow: 205 gives 0xcd (77 | 0x80),
  // then 0x01. Testing at the end makes a length of 0 still write its one byte.
  do {
    uint8_t byte = remaining & 0x7f;
    remaining >>= 7;
    if (remaining > 0) byte |= 0x80;
    out->push_back(static_cast<char>(byte));
  } while (remaining > 0);
}

// The caller makes sure that `at + 1` is inside `s`. Without the casts to uint8_t, a signed char
// of 0x80 or above would extend its sign into the other byte.
uint16_t U16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) |
                               static_cast<uint8_t>(s[at + 1]));
}

Parse Invalid(base::Error* error, std::string text) {
  *error = base::Error::New("mqtt: " + text);
  return Parse::kInvalid;
}

}  // namespace

// The body is built apart so that its size is known when the header is written.
void AppendConnect(std::string* out, const ConnectFields& f) {
  std::string body;
  AppendText(&body, "MQTT");
  body.push_back(4);  // protocol level 3.1.1
  // These bits announce which fields follow, so the conditions must match those of the appends
  // below. Clean session, user name and password together give 0xc2.
  uint8_t flags = f.clean_session ? 0x02 : 0;
  if (!f.username.empty()) flags |= 0x80;
  if (!f.password.empty()) flags |= 0x40;
  body.push_back(static_cast<char>(flags));
  AppendU16(&body, f.keep_alive_seconds);
  AppendText(&body, f.client_id);
  if (!f.username.empty()) AppendText(&body, f.username);
  if (!f.password.empty()) AppendText(&body, f.password);
  AppendHeader(out, Type::kConnect, 0, body.size());
  out->append(body);
}

// The length is summed up front and must match what is appended: topic "t", payload "hi" at QoS 2
// give 2 + 1 + 2 + 2 = 7. At QoS 0 `id` is ignored and no identifier is written.
void AppendPublish(std::string* out, std::string_view topic,
                   std::string_view payload, uint8_t qos, bool retain,
                   bool dup, uint16_t id) {
  const uint8_t flags = static_cast<uint8_t>((dup ? 0x08 : 0) | (qos << 1) |
                                             (retain ? 0x01 : 0));
  AppendHeader(out, Type::kPublish, flags,
               2 + topic.size() + (qos > 0 ? 2 : 0) + payload.size());
  AppendText(out, topic);
  if (qos > 0) AppendU16(out, id);
  out->append(payload);
}

// PUBREL must carry flags 2 (0x62); the other acknowledgements carry 0.
void AppendAck(std::string* out, Type type, uint16_t id) {
  AppendHeader(out, type, type == Type::kPubRel ? 0x02 : 0, 2);
  AppendU16(out, id);
}

void AppendSubscribe(std::string* out, uint16_t id,
                     std::span<const Subscription> subscriptions) {
  // 2 bytes of identifier, then for each filter 2 of length, its text and 1 of QoS: "a/#" alone
  // gives 2 + 3 + 3 = 8.
  size_t size = 2;
  for (const Subscription& s : subscriptions) size += 3 + s.topic_filter.size();
  AppendHeader(out, Type::kSubscribe, 0x02, size);
  AppendU16(out, id);
  for (const Subscription& s : subscriptions) {
    AppendText(out, s.topic_filter);
    out->push_back(static_cast<char>(s.qos));
  }
}

void AppendPingReq(std::string* out) { AppendHeader(out, Type::kPingReq, 0, 0); }

void AppendDisconnect(std::string* out) {
  AppendHeader(out, Type::kDisconnect, 0, 0);
}

// `*packet` and `*used` are written only on kComplete, so a failed or partial read leaves the
// caller's values alone.
Parse ReadPacket(std::string_view in, size_t max_size, Packet* packet,
                 size_t* used, base::Error* error) {
  if (in.empty()) return Parse::kIncomplete;
  const uint8_t first = static_cast<uint8_t>(in[0]);
  size_t remaining = 0;
  size_t header = 1;
  // `header` counts the bytes taken so far, the type byte included. For cd 01 the loop adds 77 and
  // 1 << 7, giving 205.
  for (int shift = 0;; shift += 7) {
    if (header >= in.size()) return Parse::kIncomplete;
    const uint8_t byte = static_cast<uint8_t>(in[header++]);
    remaining |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) break;
    // Tested after the break, so a fourth length byte that ends the number is still accepted.
    if (header == 5) return Invalid(error, "remaining length over four bytes");
  }
  // Comes before the completeness check, so an oversized packet is refused from its header alone
  // and the caller never buffers its body.
  if (header + remaining > max_size) {
    return Invalid(error, fmt::format("packet of {} bytes exceeds {}",
                                      header + remaining, max_size));
  }
  if (in.size() < header + remaining) return Parse::kIncomplete;
  const std::string_view body = in.substr(header, remaining);
  const uint8_t type = first >> 4;
  const uint8_t flags = first & 0x0f;
  Packet p;
  p.type = static_cast<Type>(type);
  switch (p.type) {
    case Type::kConnAck:
      if (flags != 0 || body.size() != 2 ||
          (static_cast<uint8_t>(body[0]) & 0xfe) != 0) {
        return Invalid(error, "malformed CONNACK");
      }
      p.session_present = body[0] == 1;
      p.return_code = static_cast<uint8_t>(body[1]);
      break;
    case Type::kPublish: {
      p.qos = (flags >> 1) & 0x03;
      p.retain = (flags & 0x01) != 0;
      p.dup = (flags & 0x08) != 0;
      if (p.qos == 3) return Invalid(error, "PUBLISH with QoS 3");
      if (body.size() < 2) return Invalid(error, "malformed PUBLISH");
      const size_t topic_len = U16(body, 0);
      // The topic length comes from the wire, so the end of the topic, and of the identifier when
      // there is one, is checked before either is read. A payload of zero bytes is valid.
      size_t at = 2 + topic_len;
      if (at + (p.qos > 0 ? 2 : 0) > body.size()) {
        return Invalid(error, "malformed PUBLISH");
      }
      p.topic.assign(body.substr(2, topic_len));
      if (p.qos > 0) {
        p.id = U16(body, at);
        at += 2;
        if (p.id == 0) return Invalid(error, "PUBLISH with packet identifier 0");
      }
      p.payload.assign(body.substr(at));
      break;
    }
    case Type::kPubAck:
    case Type::kPubRec:
    case Type::kPubRel:
    case Type::kPubComp:
    case Type::kUnsubAck:
      if (flags != (p.type == Type::kPubRel ? 0x02 : 0) || body.size() != 2) {
        return Invalid(error, fmt::format("malformed packet of type {}", type));
      }
      p.id = U16(body, 0);
      break;
    case Type::kSubAck:
      // At least 3 bytes: the identifier and one return code.
      if (flags != 0 || body.size() < 3) return Invalid(error, "malformed SUBACK");
      p.id = U16(body, 0);
      for (char c : body.substr(2)) {
        const uint8_t code = static_cast<uint8_t>(c);
        if (code > 2 && code != 0x80) {
          return Invalid(error, "malformed SUBACK");
        }
        p.granted.push_back(code);
      }
      break;
    case Type::kPingResp:
      if (flags != 0 || !body.empty()) return Invalid(error, "malformed PINGRESP");
      break;
    // Takes in the packets only a client sends, and 0 and 15, which have no enumerator.
    default:
      return Invalid(error, fmt::format("unexpected packet type {}", type));
  }
  *packet = std::move(p);
  *used = header + remaining;
  return Parse::kComplete;
}

std::string ConnAckText(uint8_t code) {
  switch (code) {
    case 1:
      return "mqtt: connection refused: unacceptable protocol version";
    case 2:
      return "mqtt: connection refused: identifier rejected";
    case 3:
      return "mqtt: connection refused: server unavailable";
    case 4:
      return "mqtt: connection refused: bad user name or password";
    case 5:
      return "mqtt: connection refused: not authorized";
    default:
      return fmt::format("mqtt: connection refused: code {}", code);
  }
}

}  // namespace quorvane::mqtt
