/*
 * Checks the frame writer and reader against each other and against bytes written out by hand.
 * Well-formed frames go through Read, which also demands that the whole input is used. Malformed,
 * cut and altered frames call ReadFrame directly, because there the result and the error are what
 * is tested.
 */
#include "src/pulsar/frame.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/crc32c.h"

namespace quorvane::pulsar {
namespace {

// Uses EXPECT, since ASSERT cannot be used in a function that returns a value. After a failure the
// caller goes on with a default Frame.
Frame Read(const std::string& wire) {
  Frame f;
  size_t used = 0;
  base::Error err;
  EXPECT_EQ(ReadFrame(wire, kMaxFrame, &f, &used, &err), Parse::kComplete)
      << err.message();
  EXPECT_EQ(used, wire.size());
  return f;
}

// Fixed bytes catch a mistake that writer and reader share, which a round trip would not show. The
// length 13 is given because the literal holds zero bytes.
TEST(FrameTest, SimpleFrameLayout) {
  std::string wire;
  AppendFrame(&wire, Command{.type = CommandType::kPing});
  // Command: type 18, then an empty field 18 (the ping message).
  EXPECT_EQ(wire, std::string("\0\0\0\x09\0\0\0\x05\x08\x12\x92\x01\x00", 13));
}

TEST(FrameTest, CommandsSurviveTheRoundTrip) {
  // Designated initializers have to follow the order in which Command declares its members.
  const Command commands[] = {
      {.type = CommandType::kConnect,
       .client_version = "quorvane",
       .auth_method_name = "token",
       .auth_data = "secret",
       .protocol_version = 13},
      {.type = CommandType::kConnected,
       .protocol_version = 13,
       .server_version = "fake",
       .max_message_size = 5242880},
      {.type = CommandType::kProducer,
       .topic = "persistent://public/default/t",
       .producer_id = 0,
       .request_id = 7},
      {.type = CommandType::kProducerSuccess,
       .request_id = 7,
       .producer_name = "p-1",
       .last_sequence_id = -1},
      {.type = CommandType::kSendReceipt,
       .producer_id = 0,
       .sequence_id = 300,
       .ledger_id = 12,
       .entry_id = 34},
      {.type = CommandType::kSendError,
       .sequence_id = 2,
       .error = 5,
       .message = "quota"},
      {.type = CommandType::kError, .request_id = 9, .error = 2, .message = "no"},
      {.type = CommandType::kLookupResponse,
       .request_id = 3,
       .authoritative = true,
       .broker_service_url = "pulsar://b:6650",
       .broker_service_url_tls = "pulsar+ssl://b:6651",
       .lookup = LookupType::kRedirect,
       .proxy_through_service_url = true},
      {.type = CommandType::kSubscribe,
       .topic = "t",
       .request_id = 4,
       .consumer_id = 2,
       .subscription = "s",
       .sub_type = SubscriptionType::kShared,
       .consumer_name = "c"},
      {.type = CommandType::kFlow, .consumer_id = 2, .message_permits = 100},
      {.type = CommandType::kMessage,
       .ledger_id = 5,
       .entry_id = 6,
       .partition = 1,
       .consumer_id = 2,
       .redelivery_count = 3},
      {.type = CommandType::kAck, .ledger_id = 5, .entry_id = 6, .consumer_id = 2},
      {.type = CommandType::kRedeliverUnacknowledgedMessages,
       .ledger_id = 5,
       .entry_id = 7,
       .consumer_id = 2},
      {.type = CommandType::kCloseConsumer, .request_id = 8, .consumer_id = 2},
  };
  for (const Command& c : commands) {
    SCOPED_TRACE(static_cast<int>(c.type));
    std::string wire;
    AppendFrame(&wire, c);
    const Frame f = Read(wire);
    EXPECT_FALSE(f.has_payload);
    // Command has no equality operator, so the encodings are compared. A member that the encoder
    // leaves out for its type would go unnoticed.
    EXPECT_EQ(EncodeCommand(f.command), EncodeCommand(c));
  }
}

// Covers the optional metadata too: two properties, whose order must hold, an event time and a
// key.
TEST(FrameTest, PayloadFrameCarriesMetadataUnderItsChecksum) {
  MessageMetadata md{.producer_name = "p",
                     .sequence_id = 4,
                     .publish_time = 1700000000123,
                     .properties = {{"category", "logging"}, {"measurement", "m"}},
                     .event_time = 1700000000000,
                     .partition_key = "k"};
  std::string wire;
  AppendPayloadFrame(&wire,
                     {.type = CommandType::kSend, .sequence_id = 4, .num_messages = 1},
                     md, "hello\n");
  const Frame f = Read(wire);
  // ASSERT, because the checks below mean nothing without a payload.
  ASSERT_TRUE(f.has_payload);
  EXPECT_EQ(f.command.type, CommandType::kSend);
  EXPECT_EQ(f.command.sequence_id, 4u);
  EXPECT_EQ(f.command.num_messages, 1);
  EXPECT_EQ(f.metadata.properties, md.properties);
  EXPECT_EQ(f.metadata.event_time, md.event_time);
  EXPECT_EQ(f.metadata.publish_time, md.publish_time);
  EXPECT_EQ(f.metadata.partition_key, "k");
  EXPECT_EQ(f.payload, "hello\n");
  // The checksum is CRC-32C over metadata size, metadata and payload.
  const size_t cmd_size = static_cast<uint8_t>(wire[7]);
  // The two size fields take eight bytes. Taking the command size from byte 7 alone works only
  // while the command is shorter than 256 bytes.
  const size_t magic = 8 + cmd_size;
  EXPECT_EQ(wire.substr(magic, 2), std::string("\x0e\x01"));
  // Skips the magic number (2) and the checksum itself (4), so the sum starts at the metadata
  // size.
  const uint32_t crc = base::crc32c::Value(std::string_view(wire).substr(magic + 6));
  EXPECT_EQ(wire.substr(magic + 2, 4),
            std::string({static_cast<char>(crc >> 24), static_cast<char>(crc >> 16),
                         static_cast<char>(crc >> 8), static_cast<char>(crc)}));

  // Every cut asks for more; every flipped bit after the sizes is refused
  // or (in a field the reader passes over) read without running past.
  for (size_t n = 0; n < wire.size(); ++n) {
    Frame g;
    size_t used = 0;
    base::Error err;
    EXPECT_EQ(ReadFrame(wire.substr(0, n), kMaxFrame, &g, &used, &err),
              Parse::kIncomplete)
        << n;
  }
  // Starts at the magic number because the command before it is not under the checksum. A flip in
  // the first two bytes fails the magic number test; a later one, even in the stored checksum,
  // gives a mismatch.
  for (size_t i = magic; i < wire.size(); ++i) {
    std::string bad = wire;
    bad[i] = static_cast<char>(bad[i] ^ 0x10);
    Frame g;
    size_t used = 0;
    base::Error err;
    EXPECT_EQ(ReadFrame(bad, kMaxFrame, &g, &used, &err), Parse::kInvalid) << i;
    EXPECT_FALSE(err.ok());
  }
}

TEST(FrameTest, MalformedFramesAreRefused) {
  std::string ping;
  AppendFrame(&ping, Command{.type = CommandType::kPing});
  std::string send;
  AppendPayloadFrame(&send, {.type = CommandType::kSend}, {}, "x");
  std::string no_magic = send;
  // Clears the first byte of the magic number, which follows the two size fields and the command.
  no_magic[8 + static_cast<uint8_t>(send[7])] = 0;
  struct Case {
    const char* label;
    std::string wire;
    size_t max;
    const char* error;
  };
  // Each case reaches a different refusal. The first needs only its four size bytes: 0x00100000 is
  // 1048576, over its limit of 1024. "Command without type" holds just an empty field 2, so the
  // type is never set; the cut command ends on 0x80, a varint byte that promises another.
  const Case cases[] = {
      {"over the limit", std::string("\x00\x10\x00\x00", 4), 1024,
       "pulsar: frame of 1048576 bytes exceeds 1024"},
      {"total under the command size field", std::string("\0\0\0\x02xx", 6),
       kMaxFrame, "pulsar: malformed frame size"},
      {"command size past the frame",
       std::string("\0\0\0\x05\0\0\0\x09x", 9), kMaxFrame,
       "pulsar: malformed command size"},
      {"command without type", std::string("\0\0\0\x06\0\0\0\x02\x12\x00", 10),
       kMaxFrame, "pulsar: malformed command type"},
      {"command cut inside a field",
       std::string("\0\0\0\x06\0\0\0\x02\x08\x80", 10), kMaxFrame,
       "pulsar: malformed command"},
      {"payload without checksum", no_magic, kMaxFrame,
       "pulsar: payload without checksum"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Frame f;
    size_t used = 0;
    base::Error err;
    EXPECT_EQ(ReadFrame(c.wire, c.max, &f, &used, &err), Parse::kInvalid);
    // The full text is compared, so a case refused by the wrong check fails.
    EXPECT_EQ(err.message(), c.error);
  }
}

// The value 0x24 is 36, and a2 02 is the tag of field 36 with a length, 290. The body is one zero
// byte, a tag with no value after it, so the frame is complete only because bodies of unknown
// types are not parsed.
TEST(FrameTest, UnknownCommandsAreReadAsTheirType) {
  // Type 36 with a body of one unknown field.
  const std::string wire("\0\0\0\x0a\0\0\0\x06\x08\x24\xa2\x02\x01\x00", 14);
  Frame f = Read(wire);
  EXPECT_EQ(static_cast<int>(f.command.type), 36);
}

}  // namespace
}  // namespace quorvane::pulsar
