/*
 * Turns commands and message metadata into Pulsar wire bytes and back, keeping no state between
 * calls. Writing goes from the inside out: the Put helpers append protobuf fields, Body picks them
 * by command type, EncodeCommand wraps them, and the Append functions put sizes and, for a
 * payload, the checksum in front. Reading goes the other way: ReadFrame checks the sizes,
 * DecodeCommand finds the type and its sub-message, and the metadata is decoded only after the
 * checksum matches. Body and DecodeBody mirror each other, so a field number changed in one has to
 * change in the other.
 */
#include "src/pulsar/frame.h"

#include <fmt/format.h>

#include "src/base/crc32c.h"
#include "src/base/endian.h"
#include "src/point/pb_stream.h"

namespace quorvane::pulsar {
namespace {

// Protobuf wire types, the low three bits of a tag. Strings and nested messages share kBytes.
constexpr int kVarint = 0;
constexpr int kBytes = 2;

// Writes seven bits a byte, lowest group first, with the high bit set on each byte but the last:
// 300 becomes 0xac 0x02. Zero skips the loop and still writes one byte, which a field needs after
// its tag.
void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

// The field number sits above the three wire type bits: field 18 with kBytes is 146, written as
// 0x92 0x01. Fields up to 15 fit in one byte.
void PutTag(std::string* out, int field, int wire) {
  PutVarint(out, (static_cast<uint64_t>(field) << 3) | wire);
}

// Writes zero like any other value; a caller that wants a default left out has to test for it
// first.
void PutUint(std::string* out, int field, uint64_t v) {
  PutTag(out, field, kVarint);
  PutVarint(out, v);
}

// int32 and int64 as protobuf writes them: negative numbers sign-extended
// to ten bytes.
void PutInt(std::string* out, int field, int64_t v) {
  // An int32_t argument was already widened with its sign, so -1 turns into 2^64 - 1 here and
  // takes ten bytes.
  PutUint(out, field, static_cast<uint64_t>(v));
}

// An empty `v` still writes its tag and a zero length, which is how a command without fields gets
// its sub-message.
void PutBytes(std::string* out, int field, std::string_view v) {
  PutTag(out, field, kBytes);
  PutVarint(out, v.size());
  out->append(v);
}

void PutU32(std::string* out, uint32_t v) {
  // `shift` has to be signed: the loop ends when it reaches -8.
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((v >> shift) & 0xff));
  }
}

// Does no bounds check: the caller must know that four bytes follow `at`. ReadFrame tests the
// length before each use.
uint32_t U32(std::string_view s, size_t at) {
  return base::LoadBigEndian32(s.data() + at);
}

// A negative partition is left out, and the reader then leaves its default of -1 in place, so "no
// partition" survives a round trip.
std::string MessageId(const Command& c) {
  std::string id;
  PutUint(&id, 1, c.ledger_id);
  PutUint(&id, 2, c.entry_id);
  if (c.partition >= 0) PutInt(&id, 3, c.partition);
  return id;
}

// Builds the sub-message without its own tag and length, which EncodeCommand adds. Fields behind
// an `if` are dropped at their default; the others are written even when zero or empty. A type
// without a case gives an empty body.
std::string Body(const Command& c) {
  std::string b;
  switch (c.type) {
    case CommandType::kConnect:
      PutBytes(&b, 1, c.client_version);
      if (!c.auth_data.empty()) PutBytes(&b, 3, c.auth_data);
      PutInt(&b, 4, c.protocol_version);
      if (!c.auth_method_name.empty()) PutBytes(&b, 5, c.auth_method_name);
      if (!c.proxy_to_broker_url.empty()) PutBytes(&b, 6, c.proxy_to_broker_url);
      break;
    case CommandType::kConnected:
      PutBytes(&b, 1, c.server_version);
      PutInt(&b, 2, c.protocol_version);
      if (c.max_message_size > 0) PutInt(&b, 3, c.max_message_size);
      break;
    case CommandType::kProducer:
      PutBytes(&b, 1, c.topic);
      PutUint(&b, 2, c.producer_id);
      PutUint(&b, 3, c.request_id);
      if (!c.producer_name.empty()) PutBytes(&b, 4, c.producer_name);
      break;
    case CommandType::kSend:
      PutUint(&b, 1, c.producer_id);
      PutUint(&b, 2, c.sequence_id);
      if (c.num_messages > 0) PutInt(&b, 3, c.num_messages);
      break;
    case CommandType::kSendReceipt:
      PutUint(&b, 1, c.producer_id);
      PutUint(&b, 2, c.sequence_id);
      PutBytes(&b, 3, MessageId(c));
      break;
    case CommandType::kSubscribe:
      PutBytes(&b, 1, c.topic);
      PutBytes(&b, 2, c.subscription);
      PutInt(&b, 3, static_cast<int32_t>(c.sub_type));
      PutUint(&b, 4, c.consumer_id);
      PutUint(&b, 5, c.request_id);
      if (!c.consumer_name.empty()) PutBytes(&b, 6, c.consumer_name);
      break;
    case CommandType::kFlow:
      PutUint(&b, 1, c.consumer_id);
      PutUint(&b, 2, c.message_permits);
      break;
    case CommandType::kMessage:
      PutUint(&b, 1, c.consumer_id);
      PutBytes(&b, 2, MessageId(c));
      if (c.redelivery_count > 0) PutUint(&b, 3, c.redelivery_count);
      break;
    case CommandType::kAck:
      PutUint(&b, 1, c.consumer_id);
      PutUint(&b, 2, 0);  // individual
      PutBytes(&b, 3, MessageId(c));
      break;
    case CommandType::kRedeliverUnacknowledgedMessages:
      PutUint(&b, 1, c.consumer_id);
      PutBytes(&b, 2, MessageId(c));
      break;
    case CommandType::kCloseConsumer:
      PutUint(&b, 1, c.consumer_id);
      PutUint(&b, 2, c.request_id);
      break;
    case CommandType::kSendError:
      PutUint(&b, 1, c.producer_id);
      PutUint(&b, 2, c.sequence_id);
      PutInt(&b, 3, c.error);
      PutBytes(&b, 4, c.message);
      break;
    case CommandType::kSuccess:
      PutUint(&b, 1, c.request_id);
      break;
    case CommandType::kError:
      PutUint(&b, 1, c.request_id);
      PutInt(&b, 2, c.error);
      PutBytes(&b, 3, c.message);
      break;
    case CommandType::kCloseProducer:
      PutUint(&b, 1, c.producer_id);
      PutUint(&b, 2, c.request_id);
      break;
    case CommandType::kProducerSuccess:
      PutUint(&b, 1, c.request_id);
      PutBytes(&b, 2, c.producer_name);
      // Goes through PutInt because the value may be negative: the default of -1 takes ten bytes.
      PutInt(&b, 3, c.last_sequence_id);
      break;
    case CommandType::kPing:
    case CommandType::kPong:
      break;
    case CommandType::kLookup:
      PutBytes(&b, 1, c.topic);
      PutUint(&b, 2, c.request_id);
      PutUint(&b, 3, c.authoritative ? 1 : 0);
      break;
    case CommandType::kLookupResponse:
      if (!c.broker_service_url.empty()) PutBytes(&b, 1, c.broker_service_url);
      if (!c.broker_service_url_tls.empty()) {
        PutBytes(&b, 2, c.broker_service_url_tls);
      }
      PutInt(&b, 3, static_cast<int32_t>(c.lookup));
      PutUint(&b, 4, c.request_id);
      PutUint(&b, 5, c.authoritative ? 1 : 0);
      // Only a failed lookup carries an error. kFailed is also the default of `lookup`, so a
      // command that never sets it writes these two fields as well.
      if (c.lookup == LookupType::kFailed) {
        PutInt(&b, 6, c.error);
        PutBytes(&b, 7, c.message);
      }
      PutUint(&b, 8, c.proxy_through_service_url ? 1 : 0);
      break;
  }
  return b;
}

base::Error Malformed(std::string_view what) {
  return base::Error::New(fmt::format("pulsar: malformed {}", what));
}

// Reads every field of a message with `fn`(field), which returns false for
// a field of the wrong form.
template <typename Fn>
base::Error Fields(std::string_view data, std::string_view what, Fn fn) {
  // Ends only because NextProtoField moves `data` past the field it read. Empty input never calls
  // `fn` and succeeds.
  while (!data.empty()) {
    point::ProtoField f;
    // Bytes that do not parse and a field that `fn` refuses give the same error. What `fn` stored
    // from earlier fields stays stored, so after an error the target may be half filled.
    if (!point::NextProtoField(&data, &f).ok() || !fn(f)) return Malformed(what);
  }
  return base::Error();
}

// Copies the bytes, since the field only views the input buffer and the command may outlive it. A
// repeated field overwrites the earlier value.
bool Str(const point::ProtoField& f, std::string* out) {
  std::string_view v;
  if (!f.AsString(&v)) return false;
  out->assign(v);
  return true;
}

// Reads 64 bits because a negative int32 arrives sign-extended to ten bytes, then keeps the low
// 32: 2^64 - 1 becomes -1.
bool I32(const point::ProtoField& f, int32_t* out) {
  int64_t v = 0;
  if (!f.AsInt64(&v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool Flag(const point::ProtoField& f, bool* out) { return f.AsBool(out); }

// Keeps the low 32 bits, as I32 does: 2^32 + 1 is read as 1.
bool Uint32(const point::ProtoField& f, uint32_t* out) {
  uint64_t v = 0;
  if (!f.AsUint64(&v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A MessageIdData field into the command's ID members.
bool Id(const point::ProtoField& f, Command* c) {
  // The wire type is tested first, as `bytes` is meant for length-delimited fields. The inner
  // error is dropped for a plain false, so the caller's Fields reports the enclosing command, for
  // instance "malformed MESSAGE".
  return f.wire_type == kBytes &&
         Fields(f.bytes, "message id", [&](const point::ProtoField& g) {
           if (g.number == 1) return g.AsUint64(&c->ledger_id);
           if (g.number == 2) return g.AsUint64(&c->entry_id);
           if (g.number == 3) return I32(g, &c->partition);
           return true;
         }).ok();
}

// Needs `c->type` set beforehand. Each case lists the field numbers it knows and returns true for
// the others, so fields added by a newer peer are passed over. A missing field is no error: its
// member keeps the default.
base::Error DecodeBody(std::string_view body, Command* c) {
  using point::ProtoField;
  switch (c->type) {
    case CommandType::kConnect:
      return Fields(body, "CONNECT", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return Str(f, &c->client_version);
          case 3: return Str(f, &c->auth_data);
          case 4: return I32(f, &c->protocol_version);
          case 5: return Str(f, &c->auth_method_name);
          case 6: return Str(f, &c->proxy_to_broker_url);
          default: return true;
        }
      });
    case CommandType::kConnected:
      return Fields(body, "CONNECTED", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return Str(f, &c->server_version);
          case 2: return I32(f, &c->protocol_version);
          case 3: return I32(f, &c->max_message_size);
          default: return true;
        }
      });
    case CommandType::kProducer:
      return Fields(body, "PRODUCER", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return Str(f, &c->topic);
          case 2: return f.AsUint64(&c->producer_id);
          case 3: return f.AsUint64(&c->request_id);
          case 4: return Str(f, &c->producer_name);
          default: return true;
        }
      });
    case CommandType::kSend:
      return Fields(body, "SEND", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->producer_id);
          case 2: return f.AsUint64(&c->sequence_id);
          case 3: return I32(f, &c->num_messages);
          default: return true;
        }
      });
    case CommandType::kSendReceipt:
      return Fields(body, "SEND_RECEIPT", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->producer_id);
          case 2: return f.AsUint64(&c->sequence_id);
          case 3: return Id(f, c);
          default: return true;
        }
      });
    case CommandType::kSubscribe:
      return Fields(body, "SUBSCRIBE", [&](const ProtoField& f) {
        int32_t type = 0;
        switch (f.number) {
          case 1: return Str(f, &c->topic);
          case 2: return Str(f, &c->subscription);
          case 3:
            // The range is that of SubscriptionType's enumerators, tested before the cast so that
            // no unnamed value gets into the command. A new enumerator needs a wider bound here.
            if (!I32(f, &type) || type < 0 || type > 3) return false;
            c->sub_type = static_cast<SubscriptionType>(type);
            return true;
          case 4: return f.AsUint64(&c->consumer_id);
          case 5: return f.AsUint64(&c->request_id);
          case 6: return Str(f, &c->consumer_name);
          default: return true;
        }
      });
    case CommandType::kFlow:
      return Fields(body, "FLOW", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->consumer_id);
          case 2: return Uint32(f, &c->message_permits);
          default: return true;
        }
      });
    case CommandType::kMessage:
      return Fields(body, "MESSAGE", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->consumer_id);
          case 2: return Id(f, c);
          case 3: return Uint32(f, &c->redelivery_count);
          default: return true;
        }
      });
    case CommandType::kAck:
      return Fields(body, "ACK", [&](const ProtoField& f) {
        // Field 2, the acknowledgement type that Body writes, falls to the default and is not
        // kept.
        switch (f.number) {
          case 1: return f.AsUint64(&c->consumer_id);
          case 3: return Id(f, c);
          default: return true;
        }
      });
    case CommandType::kRedeliverUnacknowledgedMessages:
      return Fields(body, "REDELIVER_UNACKNOWLEDGED_MESSAGES",
                    [&](const ProtoField& f) {
                      switch (f.number) {
                        case 1: return f.AsUint64(&c->consumer_id);
                        case 2: return Id(f, c);
                        default: return true;
                      }
                    });
    case CommandType::kCloseConsumer:
      return Fields(body, "CLOSE_CONSUMER", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->consumer_id);
          case 2: return f.AsUint64(&c->request_id);
          default: return true;
        }
      });
    case CommandType::kSendError:
      return Fields(body, "SEND_ERROR", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->producer_id);
          case 2: return f.AsUint64(&c->sequence_id);
          case 3: return I32(f, &c->error);
          case 4: return Str(f, &c->message);
          default: return true;
        }
      });
    case CommandType::kSuccess:
      return Fields(body, "SUCCESS", [&](const ProtoField& f) {
        // Other fields pass through the left side of the `||`; field 1 must read as an integer.
        return f.number != 1 || f.AsUint64(&c->request_id);
      });
    case CommandType::kError:
      return Fields(body, "ERROR", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->request_id);
          case 2: return I32(f, &c->error);
          case 3: return Str(f, &c->message);
          default: return true;
        }
      });
    case CommandType::kCloseProducer:
      return Fields(body, "CLOSE_PRODUCER", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->producer_id);
          case 2: return f.AsUint64(&c->request_id);
          default: return true;
        }
      });
    case CommandType::kProducerSuccess:
      return Fields(body, "PRODUCER_SUCCESS", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return f.AsUint64(&c->request_id);
          case 2: return Str(f, &c->producer_name);
          // An int64 field, so it is read directly instead of through I32, which would cut it to
          // 32 bits.
          case 3: return f.AsInt64(&c->last_sequence_id);
          default: return true;
        }
      });
    case CommandType::kLookup:
      return Fields(body, "LOOKUP", [&](const ProtoField& f) {
        switch (f.number) {
          case 1: return Str(f, &c->topic);
          case 2: return f.AsUint64(&c->request_id);
          case 3: return Flag(f, &c->authoritative);
          default: return true;
        }
      });
    case CommandType::kLookupResponse:
      return Fields(body, "LOOKUP_RESPONSE", [&](const ProtoField& f) {
        int32_t lookup = 0;
        switch (f.number) {
          case 1: return Str(f, &c->broker_service_url);
          case 2: return Str(f, &c->broker_service_url_tls);
          case 3:
            // Covers LookupType's three enumerators. Without this field `lookup` stays kFailed, so
            // an answer that names no type reads as a failure.
            if (!I32(f, &lookup) || lookup < 0 || lookup > 2) return false;
            c->lookup = static_cast<LookupType>(lookup);
            return true;
          case 4: return f.AsUint64(&c->request_id);
          case 5: return Flag(f, &c->authoritative);
          case 6: return I32(f, &c->error);
          case 7: return Str(f, &c->message);
          case 8: return Flag(f, &c->proxy_through_service_url);
          default: return true;
        }
      });
    // Reached by PING, PONG and types without an enumerator. Their body is not parsed, so nothing
    // in it can cause a refusal.
    default:
      return base::Error();  // read as its type alone
  }
}

// Works in two steps because the fields may come in any order: it gathers the sub-messages first
// and picks one once the type is known. The gathered views point into `data`, and DecodeBody
// copies what it keeps.
base::Error DecodeCommand(std::string_view data, Command* c) {
  // Stays -1 when the type field is missing, which the range test below refuses.
  int64_t type = -1;
  // The sub-message's field number is the command's type.
  std::vector<std::pair<uint32_t, std::string_view>> subs;
  QV_RETURN_IF_ERROR(Fields(data, "command", [&](const point::ProtoField& f) {
    if (f.number == 1) return f.AsInt64(&type);
    // Fields of another wire type cannot be a sub-message and are ignored.
    if (f.wire_type == kBytes) subs.emplace_back(f.number, f.bytes);
    return true;
  }));
  // The lower bound is kConnect, the smallest type. A number without an enumerator, such as 36,
  // passes; the cast is well defined because the enum has a fixed underlying type.
  if (type < 2 || type > 1000) return Malformed("command type");
  c->type = static_cast<CommandType>(type);
  for (const auto& [number, bytes] : subs) {
    // The first sub-message with the type's number wins; those under other numbers are not looked
    // at.
    if (number == static_cast<uint32_t>(type)) return DecodeBody(bytes, c);
  }
  // With no matching sub-message the command is accepted with its members at their defaults.
  return DecodeBody("", c);
}

// Handles the field numbers that EncodeMetadata writes and passes over the rest.
base::Error DecodeMetadata(std::string_view data, MessageMetadata* m) {
  using point::ProtoField;
  return Fields(data, "metadata", [&](const ProtoField& f) {
    switch (f.number) {
      case 1: return Str(f, &m->producer_name);
      case 2: return f.AsUint64(&m->sequence_id);
      case 3: return f.AsUint64(&m->publish_time);
      // One field per property: each occurrence adds a pair, so order and duplicate keys are kept.
      // A property without a key or value gets an empty string for it.
      case 4: {
        if (f.wire_type != kBytes) return false;
        KeyValue kv;
        const bool ok = Fields(f.bytes, "property", [&](const ProtoField& g) {
                          if (g.number == 1) return Str(g, &kv.key);
                          if (g.number == 2) return Str(g, &kv.value);
                          return true;
                        }).ok();
        // Appended even when the pair was malformed, but then the returned false makes ReadFrame
        // drop the whole frame.
        m->properties.push_back(std::move(kv));
        return ok;
      }
      case 6: return Str(f, &m->partition_key);
      case 12: return f.AsUint64(&m->event_time);
      default: return true;
    }
  });
}

// Lets ReadFrame set the error and return in one statement.
Parse Invalid(base::Error* error, base::Error err) {
  *error = std::move(err);
  return Parse::kInvalid;
}

}  // namespace

// The type is written twice: as the value of field 1 and as the field number of the sub-message. A
// ping is 08 12, then 92 01 00, five bytes in all.
std::string EncodeCommand(const Command& command) {
  std::string out;
  PutInt(&out, 1, static_cast<int32_t>(command.type));
  PutBytes(&out, static_cast<int>(command.type), Body(command));
  return out;
}

// The first three fields are written even when empty or zero; the key and event time only when
// set.
std::string EncodeMetadata(const MessageMetadata& m) {
  std::string out;
  PutBytes(&out, 1, m.producer_name);
  PutUint(&out, 2, m.sequence_id);
  PutUint(&out, 3, m.publish_time);
  for (const KeyValue& kv : m.properties) {
    std::string entry;
    PutBytes(&entry, 1, kv.key);
    PutBytes(&entry, 2, kv.value);
    PutBytes(&out, 4, entry);
  }
  if (!m.partition_key.empty()) PutBytes(&out, 6, m.partition_key);
  if (m.event_time != 0) PutUint(&out, 12, m.event_time);
  return out;
}

void AppendFrame(std::string* out, const Command& command) {
  const std::string cmd = EncodeCommand(command);
  // The frame size counts the command size field and the command but not itself. A five-byte ping
  // gives sizes 9 and 5 and takes 13 bytes on the wire.
  PutU32(out, static_cast<uint32_t>(4 + cmd.size()));
  PutU32(out, static_cast<uint32_t>(cmd.size()));
  out->append(cmd);
}

void AppendPayloadFrame(std::string* out, const Command& command,
                        const MessageMetadata& metadata,
                        std::string_view payload) {
  const std::string cmd = EncodeCommand(command);
  const std::string meta = EncodeMetadata(metadata);
  // After the command come the magic number (2), the checksum (4) and the metadata size (4). With
  // a command of 10 bytes, metadata of 20 and a payload of 6, the size is 50 and the wire length
  // 54.
  PutU32(out, static_cast<uint32_t>(4 + cmd.size() + 2 + 4 + 4 + meta.size() +
                                    payload.size()));
  PutU32(out, static_cast<uint32_t>(cmd.size()));
  out->append(cmd);
  out->push_back(static_cast<char>(kMagicCrc32c >> 8));
  out->push_back(static_cast<char>(kMagicCrc32c & 0xff));
  // The checksum also covers the metadata size, so that field is built apart, checksummed and then
  // appended as it is. Extending the checksum piece by piece saves joining the three parts, and it
  // has to be finished first because it precedes them on the wire.
  std::string checked;
  PutU32(&checked, static_cast<uint32_t>(meta.size()));
  uint32_t crc = base::crc32c::Value(checked);
  crc = base::crc32c::Extend(crc, meta);
  crc = base::crc32c::Extend(crc, payload);
  PutU32(out, crc);
  out->append(checked);
  out->append(meta);
  out->append(payload);
}

// Writes `*frame` and `*used` only for kComplete and `*error` only for kInvalid. After kIncomplete
// the caller can call again with the same start and more bytes.
Parse ReadFrame(std::string_view in, size_t max_size, Frame* frame,
                size_t* used, base::Error* error) {
  if (in.size() < 4) return Parse::kIncomplete;
  const size_t total = U32(in, 0);
  // Tested before waiting for the rest, so an oversized frame is refused from its first four bytes
  // and never has to be buffered.
  if (total > max_size) {
    return Invalid(error, base::Error::New(fmt::format(
                              "pulsar: frame of {} bytes exceeds {}", total,
                              max_size)));
  }
  // The body must at least hold the command size read below; this also keeps `total - 4` from
  // wrapping.
  if (total < 4) return Invalid(error, Malformed("frame size"));
  if (in.size() < 4 + total) return Parse::kIncomplete;
  // Cut to this frame, so bytes of a following one in `in` are not touched.
  const std::string_view body = in.substr(4, total);
  const size_t cmd_size = U32(body, 0);
  if (cmd_size > total - 4) return Invalid(error, Malformed("command size"));
  Frame f;
  base::Error err = DecodeCommand(body.substr(4, cmd_size), &f.command);
  if (!err.ok()) return Invalid(error, std::move(err));
  std::string_view rest = body.substr(4 + cmd_size);
  // Nothing after the command means a simple frame, and `has_payload` stays false.
  if (!rest.empty()) {
    // The least a payload frame needs: magic number (2), checksum (4) and metadata size (4). The
    // fixed offsets read below rely on it.
    if (rest.size() < 10) return Invalid(error, Malformed("payload frame"));
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and spoil the comparison.
    if (((static_cast<uint8_t>(rest[0]) << 8) | static_cast<uint8_t>(rest[1])) !=
        kMagicCrc32c) {
      return Invalid(error, base::Error::New("pulsar: payload without checksum"));
    }
    const uint32_t want = U32(rest, 2);
    const std::string_view checked = rest.substr(6);
    // Comes before the metadata is parsed, so damaged bytes are reported as a mismatch and not as
    // malformed metadata.
    if (base::crc32c::Value(checked) != want) {
      return Invalid(error, base::Error::New("pulsar: checksum mismatch"));
    }
    const size_t meta_size = U32(checked, 0);
    // `checked` has at least four bytes by the length test above, so the subtraction cannot wrap.
    if (meta_size > checked.size() - 4) {
      return Invalid(error, Malformed("metadata size"));
    }
    err = DecodeMetadata(checked.substr(4, meta_size), &f.metadata);
    if (!err.ok()) return Invalid(error, std::move(err));
    f.has_payload = true;
    // The payload has no size of its own: it is what the metadata leaves, and may be empty with
    // `has_payload` true.
    f.payload.assign(checked.substr(4 + meta_size));
  }
  *frame = std::move(f);
  *used = 4 + total;
  // `*used` includes the size field, 13 for a ping, so dropping that many bytes puts the next
  // frame first.
  return Parse::kComplete;
}

}  // namespace quorvane::pulsar
