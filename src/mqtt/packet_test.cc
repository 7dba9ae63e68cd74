/*
 * Compares the writers' output with bytes spelled out by hand, then feeds the reader valid, cut,
 * malformed and bit-flipped input. Because the expected bytes don't come from the code under test,
 * a mistake shared by writer and reader would still show. No broker or connection is involved;
 * everything runs on strings in memory.
 */
#include "src/mqtt/packet.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvane::mqtt {
namespace {

// Takes int so that character literals and values above 0x7f can stand in one list without a
// narrowing error. Zero bytes are kept, where a plain string literal would end at the first.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(PacketTest, WritersProduceTheWireBytes) {
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  std::string connect, publish0, publish2, pubrel, subscribe, ping, disc;
  AppendConnect(&connect, {.client_id = "c",
                           .username = "u",
                           .password = "p",
                           .keep_alive_seconds = 30,
                           .clean_session = true});
  AppendPublish(&publish0, "t", "hi", 0, true, false, 0);
  // The identifier 0x0102 has two different bytes, so a swapped byte order would show.
  AppendPublish(&publish2, "t", "hi", 2, false, true, 0x0102);
  AppendAck(&pubrel, Type::kPubRel, 7);
  const Subscription subs[] = {{"a/#", 2}};
  AppendSubscribe(&subscribe, 9, subs);
  AppendPingReq(&ping);
  AppendDisconnect(&disc);
  // The CONNECT length of 19 is 6 for the protocol name, 1 for the level, 1 for the flags, 2 for
  // the keep-alive and 3 each for identifier, user name and password.
  const Case cases[] = {
      {"connect", connect,
       Bytes({0x10, 19, 0, 4, 'M', 'Q', 'T', 'T', 4, 0xc2, 0, 30, 0, 1, 'c', 0,
              1, 'u', 0, 1, 'p'})},
      {"publish qos 0 retained", publish0,
       Bytes({0x31, 5, 0, 1, 't', 'h', 'i'})},
      {"publish qos 2 dup", publish2,
       Bytes({0x3c, 7, 0, 1, 't', 1, 2, 'h', 'i'})},
      {"pubrel carries flags 2", pubrel, Bytes({0x62, 2, 0, 7})},
      {"subscribe", subscribe,
       Bytes({0x82, 8, 0, 9, 0, 3, 'a', '/', '#', 2})},
      {"pingreq", ping, Bytes({0xc0, 0})},
      {"disconnect", disc, Bytes({0xe0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PacketTest, LongRemainingLengthTakesSeveralBytes) {
  std::string wire;
  // 200 bytes push the remaining length past 127, the most that one length byte can hold.
  const std::string payload(200, 'x');
  AppendPublish(&wire, "t", payload, 1, false, false, 5);
  // 2 + 1 + 2 + 200 = 205 = 0x4d | 0x80, then 1.
  EXPECT_EQ(wire.substr(0, 3), Bytes({0x32, 0xcd, 0x01}));
  Packet p;
  size_t used = 0;
  base::Error err;
  // The same bytes are read back, which checks that the reader joins the length bytes as the
  // writer split them.
  ASSERT_EQ(ReadPacket(wire, kMaxPacket, &p, &used, &err), Parse::kComplete);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(p.type, Type::kPublish);
  EXPECT_EQ(p.qos, 1);
  EXPECT_EQ(p.id, 5);
  EXPECT_EQ(p.topic, "t");
  EXPECT_EQ(p.payload, payload);
}

// Covers one packet of each type the reader accepts. The expected identifier is 0 where the packet
// has none, as that is the default in Packet.
TEST(PacketTest, ReaderTakesWhatABrokerSends) {
  struct Case {
    const char* label;
    std::string wire;
    Type type;
    uint16_t id;
  };
  const Case cases[] = {
      {"connack", Bytes({0x20, 2, 1, 0}), Type::kConnAck, 0},
      {"puback", Bytes({0x40, 2, 0x12, 0x34}), Type::kPubAck, 0x1234},
      {"pubrec", Bytes({0x50, 2, 0, 1}), Type::kPubRec, 1},
      {"pubrel", Bytes({0x62, 2, 0, 2}), Type::kPubRel, 2},
      {"pubcomp", Bytes({0x70, 2, 0, 3}), Type::kPubComp, 3},
      {"suback", Bytes({0x90, 4, 0, 4, 1, 0x80}), Type::kSubAck, 4},
      {"unsuback", Bytes({0xb0, 2, 0, 5}), Type::kUnsubAck, 5},
      {"pingresp", Bytes({0xd0, 0}), Type::kPingResp, 0},
      {"publish qos 0", Bytes({0x30, 4, 0, 1, 't', 'x'}), Type::kPublish, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Packet p;
    size_t used = 0;
    base::Error err;
    // Followed by the start of another packet, which stays unread.
    ASSERT_EQ(ReadPacket(c.wire + "\x20", kMaxPacket, &p, &used, &err),
              Parse::kComplete)
        << err.message();
    // The extra byte isn't counted, so a caller that drops `used` bytes stands at the start of the
    // next packet.
    EXPECT_EQ(used, c.wire.size());
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.id, c.id);
    // Every cut is incomplete, never a packet or an error.
    for (size_t n = 0; n < c.wire.size(); ++n) {
      // Starts at n = 0, so empty input is covered, and goes on through cuts inside the header and
      // inside the body.
      EXPECT_EQ(ReadPacket(c.wire.substr(0, n), kMaxPacket, &p, &used, &err),
                Parse::kIncomplete)
          << n;
    }
  }
  // Fields that the table has no column for: the grants of a SUBACK, then the two of a CONNACK.
  Packet p;
  size_t used = 0;
  base::Error err;
  ASSERT_EQ(ReadPacket(Bytes({0x90, 4, 0, 4, 1, 0x80}), kMaxPacket, &p, &used,
                       &err),
            Parse::kComplete);
  EXPECT_EQ(p.granted, (std::vector<uint8_t>{1, 0x80}));
  // A refusal such as code 4 is still a complete packet: the reader reports the code and leaves
  // its meaning to the caller.
  ASSERT_EQ(ReadPacket(Bytes({0x20, 2, 1, 4}), kMaxPacket, &p, &used, &err),
            Parse::kComplete);
  EXPECT_TRUE(p.session_present);
  EXPECT_EQ(p.return_code, 4);
}

// The exact message is compared, so a row can't pass by being refused for some other reason than
// the one it was written for.
TEST(PacketTest, ReaderRefusesMalformedPackets) {
  struct Case {
    const char* label;
    std::string wire;
    size_t max;
    const char* error;
  };
  // In the limit case, 0x80 0x01 means 128 bytes, with 3 of header 131; the body is absent, yet
  // the answer is kInvalid and not kIncomplete. The topic past the end claims 5 bytes, so it needs
  // 2 + 5 = 7 where the body has 3. QoS 1 without an identifier needs 2 + 1 + 2 = 5 of the same 3.
  const Case cases[] = {
      {"five length bytes", Bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x01}),
       kMaxPacket, "mqtt: remaining length over four bytes"},
      {"over the limit before it is all there", Bytes({0x30, 0x80, 0x01}), 100,
       "mqtt: packet of 131 bytes exceeds 100"},
      {"connect from a broker", Bytes({0x10, 0}), kMaxPacket,
       "mqtt: unexpected packet type 1"},
      {"type 0", Bytes({0x00, 0}), kMaxPacket, "mqtt: unexpected packet type 0"},
      {"type 15", Bytes({0xf0, 0}), kMaxPacket,
       "mqtt: unexpected packet type 15"},
      {"connack too long", Bytes({0x20, 3, 0, 0, 0}), kMaxPacket,
       "mqtt: malformed CONNACK"},
      {"connack bad flags", Bytes({0x20, 2, 2, 0}), kMaxPacket,
       "mqtt: malformed CONNACK"},
      {"publish qos 3", Bytes({0x36, 2, 0, 0}), kMaxPacket,
       "mqtt: PUBLISH with QoS 3"},
      {"publish topic past end", Bytes({0x30, 3, 0, 5, 't'}), kMaxPacket,
       "mqtt: malformed PUBLISH"},
      {"publish qos 1 without id", Bytes({0x32, 3, 0, 1, 't'}), kMaxPacket,
       "mqtt: malformed PUBLISH"},
      {"publish id 0", Bytes({0x32, 5, 0, 1, 't', 0, 0}), kMaxPacket,
       "mqtt: PUBLISH with packet identifier 0"},
      {"pubrel without flags", Bytes({0x60, 2, 0, 1}), kMaxPacket,
       "mqtt: malformed packet of type 6"},
      {"puback short", Bytes({0x40, 1, 0}), kMaxPacket,
       "mqtt: malformed packet of type 4"},
      {"suback without codes", Bytes({0x90, 2, 0, 1}), kMaxPacket,
       "mqtt: malformed SUBACK"},
      {"suback bad code", Bytes({0x90, 3, 0, 1, 3}), kMaxPacket,
       "mqtt: malformed SUBACK"},
      {"pingresp with body", Bytes({0xd0, 1, 0}), kMaxPacket,
       "mqtt: malformed PINGRESP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Packet p;
    size_t used = 0;
    base::Error err;
    EXPECT_EQ(ReadPacket(c.wire, c.max, &p, &used, &err), Parse::kInvalid);
    EXPECT_EQ(err.message(), c.error);
  }
}

// Flips every bit of a 16 byte packet in turn, 128 inputs in all. The test fixes no outcome for
// any one of them, only what must hold for whichever result comes back.
TEST(PacketTest, FlippedBytesNeverCrashOrOverrun) {
  std::string wire;
  AppendPublish(&wire, "a/b", "payload", 2, true, false, 77);
  wire[0] = static_cast<char>(0x34 | 0x01);  // as a broker sends it
  for (size_t i = 0; i < wire.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = wire;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      Packet p;
      size_t used = 0;
      base::Error err;
      const Parse r = ReadPacket(bad, kMaxPacket, &p, &used, &err);
      // A flip can leave a shorter valid packet: the length 14 with bit 1 flipped is 12, so `used`
      // is 14 of the 16 bytes. It must never reach past the input.
      if (r == Parse::kComplete) {
        EXPECT_LE(used, bad.size());
      }
      // Flipping bit 1 of the first byte, for instance, makes the QoS 3. A refusal has to come
      // with an error set, or the caller would see a failure without a cause.
      if (r == Parse::kInvalid) {
        EXPECT_FALSE(err.ok());
      }
    }
  }
}

TEST(PacketTest, ConnAckTexts) {
  EXPECT_EQ(ConnAckText(5), "mqtt: connection refused: not authorized");
  EXPECT_EQ(ConnAckText(4),
            "mqtt: connection refused: bad user name or password");
  // 9 has no text of its own, so the number itself must appear in the message.
  EXPECT_EQ(ConnAckText(9), "mqtt: connection refused: code 9");
}

}  // namespace
}  // namespace quorvane::mqtt
