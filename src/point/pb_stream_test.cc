/*
 * Builds protobuf bytes by hand and checks what the streaming reader makes of them. Small helpers
 * stack up from varint to key to field to whole payload, so a test can write encodings the codec
 * would not, such as a wrong wire type or a length past the end. The tests then cover a round trip
 * through the codec, the early stop of a walk, which fields are dropped and which fail the
 * payload, and the handling of warnings and times. The tests share no state.
 */
#include "src/point/pb_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/point/option.h"

namespace quorvane::point {
namespace {

// Hand-made protobuf bytes.
std::string Varint(uint64_t v) {
  // Seven bits go out per byte, lowest first, with the high bit set while more follow. 300 gives
  // 0xAC and then 0x02; 0 skips the loop and still gives one byte.
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}
std::string Key(uint64_t number, int wire) {
  // The shift binds tighter than the OR, so the wire type fills the low three bits: number 1 with
  // wire type 2 gives 0x0A.
  return Varint(number << 3 | wire);
}
std::string Len(uint64_t number, const std::string& body) {
  return Key(number, 2) + Varint(body.size()) + body;
}
std::string VarField(uint64_t number, uint64_t v) {
  return Key(number, 0) + Varint(v);
}

std::string Payload(std::initializer_list<std::string> points) {
  // Each point becomes a field 1 element. An empty string is still a point, written as a key and a
  // zero length.
  std::string out;
  for (const std::string& p : points) out += Len(1, p);
  return out;
}

TEST(PBStreamTest, DecodesWhatTheCodecWrites) {
  PBPoints pbs;
  for (int i = 0; i < 3; ++i) {
    PBPoint& p = pbs.arr.emplace_back();
    p.name = "m" + std::to_string(i);
    p.time = 100 + i;
    p.fields.push_back(NewKV("t", Value("v"), {WithKVTagSet(true)}));
    // Gives 0, -1 and -2 over the three points, so negative integers are covered too.
    p.fields.push_back(NewKV("i", Value(int64_t{-i})));
    p.fields.push_back(NewKV("u", Value(uint64_t{7})));
    p.fields.push_back(NewKV("f", Value(0.5)));
    p.fields.push_back(NewKV("b", Value(true)));
    p.fields.push_back(NewKV("d", Value(Bytes{"\x00\x01"})));
    p.fields.push_back(NewKV("a", Value(std::vector<int64_t>{1, 2})));
    // Unit and type go on the last field, the array, so the Equal check below compares them as
    // well.
    p.fields.back().unit = "ms";
    p.fields.back().type = MetricType::COUNT;
    p.warns.push_back(Warn{"t", "m"});
    p.debugs.push_back(Debug{"d"});
  }
  auto bytes = pbs.Marshal();
  ASSERT_TRUE(bytes.ok());
  auto pts = UnmarshalPoints(*bytes);
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  ASSERT_EQ(pts->size(), 3u);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Point& pt = (*pts)[i];
    const PBPoint& want = pbs.arr[i];
    EXPECT_EQ(pt.Name(), want.name);
    EXPECT_EQ(pt.UnixNano(), want.time);
    ASSERT_EQ(pt.KVs().size(), want.fields.size());
    for (size_t k = 0; k < want.fields.size(); ++k) {
      EXPECT_TRUE(pt.KVs()[k].Equal(want.fields[k])) << want.fields[k].key;
    }
    EXPECT_TRUE(pt.PBPoint().warns.size() == 1 &&
                pt.PBPoint().warns[0].Equal(want.warns[0]));
    EXPECT_EQ(pt.PBPoint().debugs.size(), 1u);
  }
  // The points own their texts.
  std::string copy = *bytes;
  pts = UnmarshalPoints(copy);
  // Overwrites the payload after decoding. A name that was a view into it would now read as zero
  // bytes instead of "m0".
  copy.assign(copy.size(), '\0');
  EXPECT_EQ((*pts)[0].Name(), "m0");
}

TEST(PBStreamTest, Walk) {
  EXPECT_TRUE(WalkPBPointsPayload("\xff", nullptr).ok());  // not read at all
  // Three empty points stand between fields of other numbers, which the walk has to pass over
  // without calling the function.
  const std::string payload =
      VarField(5, 1) + Payload({"", "", ""}) + Len(9, "x");
  int seen = 0;
  EXPECT_TRUE(WalkPBPointsPayload(payload, [&](std::string_view) {
                // Returns true on the first call and false on the second, so the third point is
                // never handed over and the walk still succeeds.
                return ++seen < 2;
              }).ok());
  EXPECT_EQ(seen, 2);
  // Field 1 with a varint instead of a length-delimited value is an error, not a field to pass
  // over.
  EXPECT_EQ(
      WalkPBPointsPayload(VarField(1, 3), [](std::string_view) { return true; })
          .message(),
      "cannot read Arr for PBPoints");
  auto empty = UnmarshalPoints("");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(PBStreamTest, FieldRules) {
  // Six fields go in and three come out: the second "k", the bool with value 2 and the field
  // without a value are dropped. The type 2^32 of "t" lies one above what AsInt32 takes, so the
  // type stays unspecified but the field is kept.
  const std::string dup =
      Len(1, "m") + Len(2, Len(1, "k") + VarField(2, 1)) +
      Len(2, Len(1, "k") + Len(11, "second")) +
      Len(2, Len(1, "b") + VarField(5, 2)) +      // bool 2: no value
      Len(2, Len(1, "none") + Len(10, "unit")) +  // no value at all
      Len(2, Len(1, "t") + VarField(9, uint64_t{1} << 32) + VarField(2, 4)) +
      Len(2, Key(0, 0) + Varint(0) + Len(1, "z") + VarField(2, 1));  // field 0
  auto pts = UnmarshalPoints(Payload({dup}));
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  const Point& pt = (*pts)[0];
  ASSERT_EQ(pt.KVs().size(), 3u);
  EXPECT_EQ(pt.GetI("k"), 1);  // the first of a key wins
  EXPECT_EQ(pt.KVs()[1].key, "t");
  EXPECT_EQ(pt.KVs()[1].type, MetricType::UNSPECIFIED);
  EXPECT_EQ(pt.KVs()[2].key, "z");
  EXPECT_EQ(pt.UnixNano(), 0);  // no time field
}

// Past the first few dozen fields duplicates are found through a set of
// keys; the rule stays the same: the first of a key wins, in payload order.
TEST(PBStreamTest, ManyFieldsKeepTheFirstOfEachKey) {
  constexpr int kKeys = 100;
  std::string point = Len(1, "m");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < kKeys; ++i) {
      const std::string key = "k" + std::to_string(i);
      // The second round repeats each key with 1000 added to its value, so a later duplicate that
      // won would show as 1000 + i instead of i.
      point += Len(2, Len(1, key) + VarField(2, round * 1000 + i));
      // Ten such entries per round carry no value. They must neither appear in the result nor
      // shift the positions checked below.
      if (i % 10 == 0) point += Len(2, Len(1, key + "x"));  // no value
    }
  }
  auto pts = UnmarshalPoints(Payload({point}));
  ASSERT_TRUE(pts.ok()) << pts.error().message();
  const Point& pt = (*pts)[0];
  ASSERT_EQ(pt.KVs().size(), static_cast<size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(pt.KVs()[i].key, "k" + std::to_string(i));
    EXPECT_EQ(pt.GetI("k" + std::to_string(i)), i);
  }
}

TEST(PBStreamTest, Errors) {
  // A tag mark of 2 fails the decoding, unlike a bool value of 2, which just leaves its field
  // without a value. The good point ahead of it does not save the payload.
  const std::string bad_tag =
      Len(1, "m") + Len(2, Len(1, "k") + VarField(2, 1) + VarField(8, 2));
  auto r = UnmarshalPoints(Payload({Len(1, "ok"), bad_tag}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "unmarshal point failed: cannot unmarshal field: cannot unmarshal "
            "is-tag for Field");

  // A group, even in a field that would be passed over.
  r = UnmarshalPoints(Payload({Len(1, "m") + Key(20, 3)}));
  ASSERT_FALSE(r.ok());
  // With start position 0, rfind can match only at the very front, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(
      r.error().message().rfind(
          "unmarshal point failed: read next field for PBPoint failed: ", 0),
      0u);

  // An element running past the point's end.
  r = UnmarshalPoints(Payload({Key(4, 2) + Varint(10) + "ab"}));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF));

  // Overlong varints.
  ProtoField f;
  // The explicit length keeps the trailing zero byte, where a plain C string would end. The first
  // ten bytes form a complete varint, 2^64 - 1, whose field number is 2^61 - 1.
  std::string_view eleven("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00", 11);
  std::string_view data = eleven;
  EXPECT_FALSE(NextProtoField(&data, &f).ok());  // field number above 2^32 - 1
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone. A 2 there would set bit 64.
  data = std::string_view("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);
  EXPECT_FALSE(NextProtoField(&data, &f).ok());
}

TEST(PBStreamTest, WarningsAndTimes) {
  // The second warning claims 50 bytes for a text of one, and is dropped without failing the
  // point. The time -5 is sent as its unsigned 64-bit pattern, a ten-byte varint.
  const std::string point = Len(1, "m") + Len(2, Len(1, "f") + VarField(2, 1)) +
                            Len(4, Len(1, "kept")) +
                            Len(4, Key(1, 2) + Varint(50) + "x") +
                            VarField(3, static_cast<uint64_t>(int64_t{-5}));
  // Taken before decoding, so a time filled in during the call cannot be earlier.
  const auto before = std::chrono::system_clock::now();
  auto r = UnmarshalPoints(Payload({point}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  const Point& pt = (*r)[0];
  ASSERT_EQ(pt.Warns().size(), 1u);
  EXPECT_EQ(pt.Warns()[0].type, "kept");
  EXPECT_GE(pt.Time(), before);  // negative time: now

  // Keys the checker repairs carry only the payload's warnings.
  const std::string repaired =
      Len(1, "m") + Len(2, Len(1, "a.b") + VarField(2, 1));
  r = UnmarshalPoints(Payload({repaired}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*r)[0].Warns().empty());
}

TEST(PBStreamTest, ArraysAndMapsAreKept) {
  Field a = NewKV("arr", Value(std::vector<double>{1.5}));
  auto bytes = a.Marshal();
  ASSERT_TRUE(bytes.ok());
  auto f = UnmarshalField(*bytes);
  ASSERT_TRUE(f.ok());
  // The outer result tells whether the bytes were readable, the inner optional whether the field
  // had a value; both must hold before the comparison.
  ASSERT_TRUE(f->has_value());
  EXPECT_TRUE((*f)->Equal(a));
}

}  // namespace
}  // namespace quorvane::point
