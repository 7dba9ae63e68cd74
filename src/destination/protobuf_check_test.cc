/*
 * Feeds byte strings to ValidatePointProtobuf and checks whether it accepts them or which of the
 * fixed errors it returns. Varint, Tag and Bytes build on one another to spell out wire bytes by
 * hand, so a case can hold input that a normal encoder would not produce, while ValidBody goes
 * through the real point encoder. The table test expects one exact outcome per body; the prefix
 * test accepts success or any of the four errors at each length.
 */
#include "src/destination/protobuf_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/point/kvs.h"
#include "src/point/point.h"
#include "src/point/point_pb.h"

namespace quorvane::destination {
namespace {

const point::MessageDescriptor& PBPoints() {
  return *point::FindMessageByName("point.PBPoints");
}

// Seven bits go into each byte, lowest group first, with the top bit set on all but the last: 300
// becomes 0xac 0x02. The push after the loop gives zero its one byte.
std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// The shift binds before the or, so the wire type fills the low three bits: Tag(1, 2) is the byte
// 0x0a.
std::string Tag(uint64_t number, int wire_type) {
  return Varint(number << 3 | static_cast<uint64_t>(wire_type));
}

std::string Bytes(uint64_t number, const std::string& body) {
  return Tag(number, 2) + Varint(body.size()) + body;
}

// Groups of field 99 nested `depth` deep, closed properly.
std::string Groups(int depth) {
  std::string out;
  // All levels share one field number, so the closing tags need no reverse order.
  for (int i = 0; i < depth; ++i) out += Tag(99, 3);
  for (int i = 0; i < depth; ++i) out += Tag(99, 4);
  return out;
}

std::string ValidBody() {
  point::PBPoints pbs;
  for (int i = 0; i < 3; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {point::NewKV("usage", 1.5), point::NewKV("n", int64_t{i}),
                 point::NewKV("list", std::vector<int64_t>{1, 2})};
    pb.time = 1000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

TEST(ValidatePointProtobufTest, Cases) {
  const std::string valid = ValidBody();
  // A point whose time (a varint field) comes as bytes.
  const std::string bad_time = Bytes(1, Bytes(3, "x"));
  // An empty `want` means the body must pass. In "inner message cut by its length" the point is 4
  // bytes long and its name claims 3 bytes where 2 are left; the "c" after the point must not be
  // borrowed to fill it.
  struct Case {
    const char* label;
    std::string data;
    base::Error want;
  } cases[] = {
      {"encoded points", valid, {}},
      {"empty", "", {}},
      {"unknown fields of every wire type",
       Tag(7, 0) + Varint(300) + Tag(8, 1) + std::string(8, 'a') + Tag(9, 5) +
           std::string(4, 'b') + Bytes(10, "zz") + Groups(3),
       {}},
      {"groups 10000 deep", Groups(kMaxGroupDepth), {}},
      {"groups 10001 deep", Groups(kMaxGroupDepth + 1), ErrProtobufFieldValue},
      {"end group first", Tag(1, 4), ErrProtobufTag},
      {"field number 0", Tag(0, 0) + Varint(1), ErrProtobufTag},
      {"tag cut short", "\x80", ErrProtobufTag},
      {"varint of 11 bytes", std::string(10, '\xff') + "\x01", ErrProtobufTag},
      {"declared message as varint", Tag(1, 0) + Varint(1),
       ErrProtobufFieldType},
      {"nested field type", bad_time, ErrProtobufFieldType},
      {"message longer than the rest", Tag(1, 2) + Varint(5) + "ab",
       ErrProtobufMessageLength},
      {"message length cut short", Tag(1, 2) + "\x80",
       ErrProtobufMessageLength},
      {"fixed64 cut short", Tag(7, 1) + "1234", ErrProtobufFieldValue},
      {"bytes longer than the rest", Tag(7, 2) + Varint(9) + "ab",
       ErrProtobufFieldValue},
      {"wire type 6", Tag(7, 6), ErrProtobufFieldValue},
      {"group never closed", Tag(7, 3) + Tag(8, 0) + Varint(1),
       ErrProtobufFieldValue},
      {"group closed by another number", Tag(7, 3) + Tag(8, 4),
       ErrProtobufFieldValue},
      {"inner message cut by its length",
       Bytes(1, Tag(1, 2) + Varint(3) + "ab") + "c", ErrProtobufFieldValue},
      {"any inside a field",
       Bytes(1, Bytes(2, Bytes(7, Bytes(1, "t") + Tag(2, 0) + Varint(1)))),
       ErrProtobufFieldType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const base::Error got = ValidatePointProtobuf(c.data, PBPoints());
    EXPECT_EQ(got.message(), c.want.message());
    // Is() is asked only for expected failures; for accepted bodies the message comparison above
    // is the check.
    if (!c.want.ok()) {
      EXPECT_TRUE(got.Is(c.want));
    }
  }
}

TEST(ValidatePointProtobufTest, EveryCutOfAValidBody) {
  // Each prefix either still parses (it ends between fields of the outer
  // message) or fails with one of the fixed errors; none crashes.
  const std::string valid = ValidBody();
  // The bound is inclusive, so both the empty prefix and the whole body are tried.
  for (size_t n = 0; n <= valid.size(); ++n) {
    const base::Error got =
        ValidatePointProtobuf(std::string_view(valid).substr(0, n), PBPoints());
    if (got.ok()) continue;
    EXPECT_TRUE(got.Is(ErrProtobufTag) || got.Is(ErrProtobufFieldType) ||
                got.Is(ErrProtobufMessageLength) ||
                got.Is(ErrProtobufFieldValue))
        << n << ": " << got.message();
  }
}

}  // namespace
}  // namespace quorvane::destination
