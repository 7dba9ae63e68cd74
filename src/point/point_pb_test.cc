/*
 * Checks the point messages against literal byte strings, error texts and printed forms, and then
 * against randomly built values. Expected wire bytes are written as spaced hex, which Bytes and
 * Hex convert in either direction. Encoding goes through Encode, which returns bytes only after
 * comparing the separate writers with each other and with Size, so a test that merely needs input
 * also tests the writers. The closing tests draw messages from Gen with fixed seeds, encode them,
 * and either decode them whole and compare with a normalised copy, or decode cut-off prefixes and
 * look at the error.
 */
#include "src/point/point_pb.h"

#include <gtest/gtest.h>

#include <bit>
#include <cctype>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quorvane::point {
namespace {

// "0A 01 78" -> bytes.
std::string Bytes(std::string_view hex) {
  // Spaces are skipped wherever they occur, so grouping is only for the reader. A lone final digit
  // is dropped, because a byte is pushed only once its second digit has arrived.
  std::string out;
  int nibbles = 0;
  unsigned cur = 0;
  for (char c : hex) {
    if (c == ' ') continue;
    // Shifts the earlier digit up and adds the new one: for "8A", cur goes 8, then 8 * 16 + 10 =
    // 138. Anything that is not a decimal digit is taken as a letter without a check, so literals
    // must hold only hex digits and spaces.
    cur = cur * 16 +
          static_cast<unsigned>(
              std::isdigit(static_cast<unsigned char>(c))
                  ? c - '0'
                  : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10);
    if (++nibbles == 2) {
      out.push_back(static_cast<char>(cur));
      nibbles = 0;
      cur = 0;
    }
  }
  return out;
}

// Gives the form the expected literals use: upper case, one space between bytes and none at the
// ends. Comparing in this form makes a failed expectation readable where raw bytes would not be.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    // Plain char may be signed. Without the cast, 0xFF could become -1, and the shift below would
    // give a negative index into kDigits.
    const auto b = static_cast<uint8_t>(bytes[i]);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Writes `m` through all three entry points, checks that they agree with
// each other and with `Size`, and returns the bytes.
template <class M>
std::string Encode(const M& m) {
  const size_t n = m.Size();
  // Starts with n zero bytes so that the branch without Marshal has a buffer of exactly the right
  // length to write into.
  base::Result<std::string> marshalled = std::string(n, '\0');
  // The test depends on M, so for a type without Marshal the first branch is discarded instead of
  // failing to compile.
  if constexpr (requires { m.Marshal(); }) {
    marshalled = m.Marshal();
    EXPECT_TRUE(marshalled.ok());
    EXPECT_EQ(marshalled->size(), n);
  } else {  // alternatives have no Marshal
    EXPECT_TRUE(m.MarshalTo(marshalled->data(), n).ok());
  }

  // Three spare bytes of filler show where MarshalTo puts its output: the message must fill the
  // first n bytes and leave the tail as it was.
  std::string front(n + 3, '\x55');
  auto to = m.MarshalTo(front.data(), front.size());
  EXPECT_TRUE(to.ok());
  EXPECT_EQ(*to, n);
  EXPECT_EQ(front.substr(0, n), *marshalled);
  EXPECT_EQ(front.substr(n), "\x55\x55\x55");

  // MarshalToSizedBuffer aligns its output with the end of the buffer, so here the filler must
  // survive at the front and the message starts at offset 3.
  std::string back(n + 3, '\x55');
  auto sized = m.MarshalToSizedBuffer(back.data(), back.size());
  EXPECT_TRUE(sized.ok());
  EXPECT_EQ(*sized, n);
  EXPECT_EQ(back.substr(3), *marshalled);
  EXPECT_EQ(back.substr(0, 3), "\x55\x55\x55");

  // An empty message has no shorter buffer to try, and n - 1 would wrap around to a huge size.
  if (n > 0) {
    std::string shorter(n - 1, '\x55');
    auto too_short = m.MarshalToSizedBuffer(shorter.data(), shorter.size());
    EXPECT_TRUE(too_short.error().Is(ErrShortBuffer));
    auto too_short_to = m.MarshalTo(shorter.data(), shorter.size());
    EXPECT_TRUE(too_short_to.error().Is(ErrShortBuffer));
    // The refusal has to come before anything is written: after both failed calls the filler is
    // still whole.
    EXPECT_EQ(shorter, std::string(n - 1, '\x55'));
  }
  return *marshalled;
}

// Leaves the other members at their defaults, which write nothing. With an empty key the encoding
// is the value alone, so KV("", Field_I{0}) gives just "10 00".
Field KV(std::string key, Field::Val val) {
  Field f;
  f.key = std::move(key);
  f.val = std::move(val);
  return f;
}

// Taking the variant as parameter lets callers pass an alternative such as BasicTypes_I{1}
// directly.
BasicTypes BT(BasicTypes::X x) {
  BasicTypes b;
  b.x = std::move(x);
  return b;
}

// Encodes to 12 bytes: 3 for the name, 7 for the field and 2 for the time. That is why the list
// cases wrap it with the prefix "0A 0C"; a change here alters several expected literals below.
PBPoint SamplePoint() {
  PBPoint p;
  p.name = "x";
  p.fields.push_back(KV("a", Field_I{5}));
  p.time = 1;
  return p;
}

// ---------------------------------------------------------------------------

TEST(PointPbRegistry, LooksUpByFullNameAndNumber) {
  const MessageDescriptor* pts = FindMessageByName("point.PBPoints");
  ASSERT_NE(pts, nullptr);
  EXPECT_EQ(pts->index, 8);
  // Compares addresses, not contents: the lookup by name and the class accessor must hand out the
  // same descriptor object.
  EXPECT_EQ(&PBPoints::Descriptor(), pts);
  const FieldDescriptor* arr = pts->FindFieldByNumber(1);
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(arr->wire_type(), kWireBytes);
  EXPECT_EQ(arr->type_name, "point.PBPoint");
  EXPECT_EQ(pts->FindFieldByNumber(2), nullptr);
  EXPECT_EQ(FindMessageByName("point.Nope"), nullptr);

  const MessageDescriptor* field = FindMessageByName("point.Field");
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->FindFieldByNumber(4)->wire_type(), kWireFixed64);
  // An enum field travels as a varint yet still carries a type name, so wire type and type name
  // are checked separately.
  EXPECT_EQ(field->FindFieldByNumber(9)->wire_type(), kWireVarint);
  EXPECT_EQ(field->FindFieldByNumber(9)->type_name, "point.MetricType");
  EXPECT_EQ(field->FindFieldByNumber(7)->type_name, "google.protobuf.Any");
  EXPECT_EQ(field->FindFieldByNumber(11)->oneof, "val");
  EXPECT_EQ(FindMessageByName("point.Warn")->FindFieldByNumber(2)->json_name,
            "message");
  const MessageDescriptor* entry = FindMessageByName("point.Map.MapEntry");
  ASSERT_NE(entry, nullptr);
  EXPECT_TRUE(entry->map_entry);
  EXPECT_EQ(entry->FindFieldByNumber(2)->type_name, "point.BasicTypes");
  EXPECT_EQ(AllMessages().size(), 10u);
  // Position and index must agree for the first nine entries, so AllMessages()[8] has the index 8
  // that point.PBPoints reports above. The tenth entry is counted but not held to this.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(AllMessages()[i].index, i);
}

TEST(PointPbRegistry, EnumTables) {
  const EnumDescriptor* mt = FindEnumByName("point.MetricType");
  ASSERT_NE(mt, nullptr);
  EXPECT_EQ(mt->values.size(), 28u);
  EXPECT_EQ(mt->index, 1);
  EXPECT_EQ(mt->FindValueByName("HISTOGRAM_BUCKET_BOUNDS")->number, 25);
  // The numbering has gaps, so a number below the highest one may still have no value. The lookup
  // then returns null, not a neighbour.
  EXPECT_EQ(mt->FindValueByNumber(4), nullptr);
  const EnumDescriptor* kt = FindEnumByName("point.KeyType");
  ASSERT_NE(kt, nullptr);
  EXPECT_EQ(kt->values.size(), 9u);
  EXPECT_EQ(kt->FindValueByName("NIL")->number, 6);

  EXPECT_EQ(String(MetricType::EXPONENTIAL_HISTOGRAM_START_TIME),
            "EXPONENTIAL_HISTOGRAM_START_TIME");
  // A number without a name is printed in decimal with its sign. Unnamed values are legal in a
  // message, so printing them must not fail.
  EXPECT_EQ(String(static_cast<MetricType>(99)), "99");
  EXPECT_EQ(String(static_cast<MetricType>(-7)), "-7");
  EXPECT_EQ(String(KeyType::A), "A");
  EXPECT_EQ(String(static_cast<KeyType>(9)), "9");
}

// ---------------------------------------------------------------------------
// Encoding.

// The value shares its tail padding with the tag mark and the metric type:
// setting, copying, moving and resetting values of every kind must leave
// them alone.
TEST(PointPbField, ValueLeavesTagAndTypeAlone) {
  // Holds one value of each kind, starting with the unset one. The long strings exceed the inline
  // buffer of common std::string implementations, and their 0xFF bytes would stand out if they
  // spilled into neighbouring members.
  const Field::Val values[] = {
      Field::Val{},
      Field_I{-1},
      Field_U{~uint64_t{0}},
      Field_F{-0.5},
      Field_B{true},
      Field_D{std::string(40, '\xff')},
      Field_S{std::string(40, '\xff')},
      Field_A{Any{"t", std::string(40, '\xff'), ""}},
  };
  // Runs through the ordered pairs, a kind with itself included: 8 values give 64 transitions.
  for (const Field::Val& from : values) {
    for (const Field::Val& to : values) {
      SCOPED_TRACE(std::to_string(from.index()) + " -> " +
                   std::to_string(to.index()));
      Field f;
      // Both neighbours get non-default values before val is touched, so a stray write from any
      // later step shows up in the checks.
      f.is_tag = true;
      f.type = MetricType::HISTOGRAM_BUCKET_COUNTS;
      f.val = from;
      f.val = to;
      // A copy is moved from because `to` belongs to the table and is needed again in later
      // rounds.
      Field::Val moved = to;
      f.val = std::move(moved);
      f.val.emplace<Field_S>(Field_S{std::string(40, '\xff')});
      // Ends on `from`, which fixes the index expected below. The assignments before it exist only
      // to exercise the storage.
      f.val = from;
      Field copy = f;
      Field moved_field = std::move(copy);
      // `copy` is left out because it has been moved from. The other two cover assignment in place
      // and a whole Field copied and then moved.
      for (const Field* g : {&f, &moved_field}) {
        EXPECT_TRUE(g->is_tag);
        EXPECT_EQ(g->type, MetricType::HISTOGRAM_BUCKET_COUNTS);
        EXPECT_EQ(g->val.index(), from.index());
      }
    }
  }
}

TEST(PointPbEncode, WireBytes) {
  Any any;
  any.type_url = "t";
  any.value = Bytes("08 01");
  // These bytes are already encoded. They are written unchanged after the type URL and the value,
  // as the "A with unknown bytes" case shows.
  any.unknown = Bytes("18 05");
  Field full;
  full.key = "k";
  full.val = Field_S{"v"};
  full.type = MetricType::GAUGE;
  full.unit = "u";
  full.description = "d";
  full.is_tag = true;
  Field tagged = KV("a", Field_I{5});
  tagged.is_tag = true;
  Field negative_type;
  // The number is sign-extended to 64 bits before it becomes a varint, so -1 takes ten bytes on
  // the wire, as does a time of -1.
  negative_type.type = static_cast<MetricType>(-1);
  PBPoint negative_time;
  negative_time.time = -1;
  PBPoint with_lists;
  with_lists.warns.push_back(Warn{"t", "m"});
  with_lists.debugs.push_back(Debug{"i"});
  with_lists.debugs.push_back(Debug{});
  Map map_absent, map_value, map_unset, map_empty_key, map_two;
  // An absent value and an unset one differ on the wire. The absent one writes only the key, "0A
  // 01 6B", while the unset BasicTypes below adds an empty value, "12 00".
  map_absent.map["k"] = std::nullopt;
  map_value.map["k"] = BT(BasicTypes_I{1});
  map_unset.map["k"] = BasicTypes{};
  // A map entry writes its key even when empty, giving "0A 00", whereas an empty Field key is left
  // out.
  map_empty_key.map[""] = std::nullopt;
  // Inserted in reverse on purpose: the expected bytes have "a" first, so the output follows key
  // order and does not depend on insertion.
  map_two.map["b"] = BT(BasicTypes_S{"x"});
  map_two.map["a"] = std::nullopt;
  Array array;
  array.arr.push_back(BT(BasicTypes_B{true}));
  array.arr.push_back(BasicTypes{});

  // The encoding is held as a function so that it runs inside the loop. The expectations within
  // Encode then fail under the label of their own case.
  struct Case {
    const char* label;
    std::function<std::string()> encode;
    std::string_view hex;
  };
  // The first byte of a field is its number times 8 plus the wire type, so 0x40 is number 8 as a
  // varint. The oneof value has one fixed place, after the unit and before the description,
  // whatever its number: "10 05" (number 2) comes after "40 01" (number 8). Unlike plain members,
  // a set alternative is written even when zero or empty, hence "10 00" and "5A 00"; only absent
  // bytes or an absent Any write nothing.
  const Case cases[] = {
      {"empty PBPoint", [] { return Encode(PBPoint{}); }, ""},
      {"empty PBPoints", [] { return Encode(PBPoints{}); }, ""},
      {"PBPoints of an empty point",
       [] { return Encode(PBPoints{{PBPoint{}}}); }, "0A 00"},
      {"point x", [] { return Encode(SamplePoint()); },
       "0A 01 78 12 05 0A 01 61 10 05 18 01"},
      {"points of x", [] { return Encode(PBPoints{{SamplePoint()}}); },
       "0A 0C 0A 01 78 12 05 0A 01 61 10 05 18 01"},
      {"tag flag before value", [&] { return Encode(tagged); },
       "0A 01 61 40 01 10 05"},
      {"value between unit and description", [&] { return Encode(full); },
       "0A 01 6B 40 01 48 03 52 01 75 5A 01 76 62 01 64"},
      {"I 0", [] { return Encode(KV("", Field_I{0})); }, "10 00"},
      {"U max", [] { return Encode(KV("", Field_U{~0ull})); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"B false", [] { return Encode(KV("", Field_B{false})); }, "28 00"},
      {"S empty", [] { return Encode(KV("", Field_S{})); }, "5A 00"},
      {"I -1", [] { return Encode(KV("", Field_I{-1})); },
       "10 FF FF FF FF FF FF FF FF FF 01"},
      {"F 1.5", [] { return Encode(KV("", Field_F{1.5})); },
       "21 00 00 00 00 00 00 F8 3F"},
      {"D absent", [] { return Encode(KV("", Field_D{})); }, ""},
      {"D empty", [] { return Encode(KV("", Field_D{""})); }, "32 00"},
      {"A absent", [] { return Encode(KV("", Field_A{})); }, ""},
      {"A with unknown bytes", [&] { return Encode(KV("", Field_A{any})); },
       "3A 09 0A 01 74 12 02 08 01 18 05"},
      {"type -1", [&] { return Encode(negative_type); },
       "48 FF FF FF FF FF FF FF FF FF 01"},
      {"time -1", [&] { return Encode(negative_time); },
       "18 FF FF FF FF FF FF FF FF FF 01"},
      {"warns and debugs", [&] { return Encode(with_lists); },
       "22 06 0A 01 74 12 01 6D 2A 03 0A 01 69 2A 00"},
      {"BasicTypes I 0", [] { return Encode(BT(BasicTypes_I{0})); }, "08 00"},
      {"BasicTypes B false", [] { return Encode(BT(BasicTypes_B{false})); },
       "20 00"},
      {"BasicTypes S empty", [] { return Encode(BT(BasicTypes_S{})); },
       "32 00"},
      {"BasicTypes F 1.5", [] { return Encode(BT(BasicTypes_F{1.5})); },
       "19 00 00 00 00 00 00 F8 3F"},
      {"BasicTypes D empty", [] { return Encode(BT(BasicTypes_D{""})); },
       "2A 00"},
      {"BasicTypes unset", [] { return Encode(BasicTypes{}); }, ""},
      {"array", [&] { return Encode(array); }, "0A 02 20 01 0A 00"},
      {"map absent value", [&] { return Encode(map_absent); },
       "0A 03 0A 01 6B"},
      {"map I 1", [&] { return Encode(map_value); },
       "0A 07 0A 01 6B 12 02 08 01"},
      {"map unset value", [&] { return Encode(map_unset); },
       "0A 05 0A 01 6B 12 00"},
      {"map empty key", [&] { return Encode(map_empty_key); }, "0A 02 0A 00"},
      {"map two pairs", [&] { return Encode(map_two); },
       "0A 03 0A 01 61 0A 08 0A 01 62 12 03 32 01 78"},
      {"warn",
       [] {
         // The empty message text is a plain string and is omitted, so no "12 00" follows the
         // type.
         return Encode(Warn{"t", ""});
       },
       "0A 01 74"},
      {"any demo", [] { return Encode(AnyDemo{"d"}); }, "0A 01 64"},
      {"alternative alone", [] { return Encode(Field_I{5}); }, "10 05"},
      {"absent D alone", [] { return Encode(Field_D{}); }, ""},
      {"BasicTypes alternative alone", [] { return Encode(BasicTypes_S{"a"}); },
       "32 01 61"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Hex(c.encode()), c.hex);
  }
}

TEST(PointPbEncode, SizesOfLongVarintsAndLengths) {
  // Lengths at the varint boundaries need the right number of prefix bytes.
  for (size_t len : {0u, 127u, 128u, 16383u, 16384u}) {
    SCOPED_TRACE(len);
    Debug d{std::string(len, 'x')};
    const std::string bytes = Encode(d);
    // For 128 the sum is 1 key byte, 2 length bytes and 128 of text: 131. Length 0 is a case apart
    // because the empty string leaves no key either.
    EXPECT_EQ(bytes.size(), len == 0 ? 0
                                     : 1 + len +
                                           (len < 128     ? 1
                                            : len < 16384 ? 2
                                                          : 3));
  }
  for (int shift = 0; shift < 64; ++shift) {
    SCOPED_TRACE(shift);
    PBPoint p;
    // The shift is done unsigned because bit 63 is the sign bit of int64_t. That last round gives
    // the most negative time, which takes the full ten bytes.
    p.time = static_cast<int64_t>(uint64_t{1} << shift);
    const std::string bytes = Encode(p);
    // One key byte plus one byte per started group of 7 bits: shift 6 gives 1 + 1, shift 7 gives 1
    // + 2 and shift 63 gives 1 + 10. The time is never zero here, so the field is never omitted.
    EXPECT_EQ(bytes.size(), 1 + static_cast<size_t>(shift / 7 + 1));
  }
}

// ---------------------------------------------------------------------------
// Decoding.

TEST(PointPbDecode, Errors) {
  struct Case {
    const char* label;
    std::string input;
    std::string text;
    // Null for errors that are told apart by text alone. The others must also match through Is, so
    // callers can test the kind without comparing strings.
    const base::ErrorSentinel* sentinel;
  };
  // The continuation bit is set in all ten bytes, so a varint starting here has not ended at its
  // maximum length.
  const std::string ten_ff = Bytes("FF FF FF FF FF FF FF FF FF FF");
  // Errors from nested messages come out unwrapped: "0A 01 0C" names PBPoint, not PBPoints. In the
  // negative field number case the key is 2^34 + 2; dropping the 3 wire-type bits leaves 2^31,
  // which is -2147483648 as a 32-bit number. Nine 80 bytes and a 01 set only bit 63, so that
  // length is negative as a signed value and is reported differently from one that merely runs
  // past the end. In "1B 1C 1C" the first 1C closes the group and the second is left over at top
  // level.
  const Case cases[] = {
      {"end group at top", Bytes("0C"),
       "proto: PBPoints: wiretype end group for non-group", nullptr},
      {"tag 0", Bytes("00"), "proto: PBPoints: illegal tag 0 (wire type 0)",
       nullptr},
      {"tag 0 wire 2", Bytes("02"),
       "proto: PBPoints: illegal tag 0 (wire type 2)", nullptr},
      {"negative field number", Bytes("82 80 80 80 40"),
       "proto: PBPoints: illegal tag -2147483648 (wire type 2)", nullptr},
      {"arr as varint", Bytes("08 00"),
       "proto: wrong wireType = 0 for field Arr", nullptr},
      {"key cut", Bytes("8A"), "unexpected EOF", &base::ErrUnexpectedEOF},
      {"length cut", Bytes("0A"), "unexpected EOF", &base::ErrUnexpectedEOF},
      {"element past end", Bytes("0A 05 00"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"field element cut short", Bytes("0A 04 12 05 0A 01"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"nested wrong wire type", Bytes("0A 02 10 00"),
       "proto: wrong wireType = 0 for field Fields", nullptr},
      {"nested error unchanged", Bytes("0A 03 12 01 10"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"nested PBPoint error", Bytes("0A 01 0C"),
       "proto: PBPoint: wiretype end group for non-group", nullptr},
      {"field error", Bytes("0A 03 12 01 00"),
       "proto: Field: illegal tag 0 (wire type 0)", nullptr},
      {"warns as varint", Bytes("0A 02 20 01"),
       "proto: wrong wireType = 0 for field Warns", nullptr},
      {"length overflow", "\x0A" + ten_ff, "proto: integer overflow",
       &ErrIntOverflow},
      {"key overflow", Bytes("80 80 80 80 80 80 80 80 80 80 01"),
       "proto: integer overflow", &ErrIntOverflow},
      {"length 2^63", Bytes("0A 80 80 80 80 80 80 80 80 80 01"),
       "proto: negative length found during unmarshaling", &ErrInvalidLength},
      {"unknown length 2^63", Bytes("12 80 80 80 80 80 80 80 80 80 01"),
       "proto: negative length found during unmarshaling", &ErrInvalidLength},
      {"unknown length past end", Bytes("12 05 00"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"unknown varint overflow", "\x10" + ten_ff, "proto: integer overflow",
       &ErrIntOverflow},
      {"unknown fixed64 cut", Bytes("11 00 00"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"unknown fixed32 cut", Bytes("15 00"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"unknown wire type 6", Bytes("16"), "proto: illegal wireType 6",
       nullptr},
      {"unknown wire type 7", Bytes("17"), "proto: illegal wireType 7",
       nullptr},
      {"unclosed group", Bytes("1B 08 01"), "unexpected EOF",
       &base::ErrUnexpectedEOF},
      {"end group inside group overshoots", Bytes("1B 1C 1C"),
       "proto: PBPoints: wiretype end group for non-group", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PBPoints pts;
    base::Error err = pts.Unmarshal(c.input);
    EXPECT_EQ(err.message(), c.text);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(err.Is(*c.sentinel));
    }
  }
}

TEST(PointPbDecode, ErrorsOfOtherMessages) {
  struct Case {
    const char* label;
    // The message type varies from case to case, so each case carries its own decoder in place of
    // a fixed receiver.
    std::function<base::Error(std::string_view)> decode;
    std::string input;
    std::string text;
  };
  // Each call decodes into a new message, so nothing left over from one case can affect the next.
  auto field = [](std::string_view in) { return Field().Unmarshal(in); };
  auto map = [](std::string_view in) { return Map().Unmarshal(in); };
  auto any = [](std::string_view in) { return Any().Unmarshal(in); };
  // Map entries are bounded by their own length, not by the input. In "entry key past entry end"
  // the entry has 3 bytes and its key claims 5; those 5 are present in the input, yet reading them
  // would leave the entry. An end group inside an entry has its own text without a type name. In
  // "entry value error" a good entry comes first, so a failure in a later one must still be
  // reported.
  const Case cases[] = {
      {"Field IsTag as bytes", field, Bytes("42 00"),
       "proto: wrong wireType = 2 for field IsTag"},
      {"Field F as varint", field, Bytes("20 00"),
       "proto: wrong wireType = 0 for field F"},
      {"Field F cut", field, Bytes("21 00 00"), "unexpected EOF"},
      {"Field Description as fixed32", field, Bytes("65 00 00 00 00"),
       "proto: wrong wireType = 5 for field Description"},
      {"Field A holds bad Any", field, Bytes("3A 01 0C"),
       "proto: Any: wiretype end group for non-group"},
      {"Any TypeUrl as varint", any, Bytes("08 00"),
       "proto: wrong wireType = 0 for field TypeUrl"},
      {"Any Value as fixed64", any, Bytes("11 00 00 00 00 00 00 00 00"),
       "proto: wrong wireType = 1 for field Value"},
      {"Any tag 0", any, Bytes("00"),
       "proto: Any: illegal tag 0 (wire type 0)"},
      {"Map as varint", map, Bytes("08 00"),
       "proto: wrong wireType = 0 for field Map"},
      {"entry key past entry end", map, Bytes("0A 03 0A 05 6B 6B 6B 6B 6B"),
       "unexpected EOF"},
      {"entry value past entry end", map, Bytes("0A 02 12 02 08 01"),
       "unexpected EOF"},
      {"entry end group", map, Bytes("0A 01 1C"),
       "proto: unexpected end of group"},
      {"entry skip past entry end", map, Bytes("0A 02 19 00 00 00 00 00 00 00"),
       "unexpected EOF"},
      {"entry value error", map, Bytes("0A 02 12 00 0A 02 12 01"),
       "unexpected EOF"},
      {"entry value bad", map, Bytes("0A 03 12 01 00"),
       "proto: BasicTypes: illegal tag 0 (wire type 0)"},
      {"BasicTypes S as varint",
       [](std::string_view in) { return BasicTypes().Unmarshal(in); },
       Bytes("30 00"), "proto: wrong wireType = 0 for field S"},
      {"Warn Msg as varint",
       [](std::string_view in) { return Warn().Unmarshal(in); }, Bytes("10 00"),
       "proto: wrong wireType = 0 for field Msg"},
      {"Debug end group",
       [](std::string_view in) { return Debug().Unmarshal(in); }, Bytes("0C"),
       "proto: Debug: wiretype end group for non-group"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.decode(c.input).message(), c.text);
  }
}

TEST(PointPbDecode, EmptyInputIsEmptyMessage) {
  PBPoints pts;
  EXPECT_TRUE(pts.Unmarshal("").ok());
  EXPECT_TRUE(pts.arr.empty());
}

TEST(PointPbDecode, UnknownFieldsAndGroupsAreDropped) {
  // This is what the noisy input must turn back into once decoded and encoded again.
  const std::string clean = Encode(PBPoints{{SamplePoint()}});
  // An unknown varint, a group with nested fields (one of them a nested
  // group closed by an end key of another number), fixed fields, and an
  // unknown field inside the point itself.
  const std::string noisy =
      Bytes(
          "10 96 01 1B 08 01 0A 01 78 23 11 00 00 00 00 00 00 00 00 2C 1C "
          "15 01 02 03 04") +
      Bytes("0A 0E 0A 01 78 12 05 0A 01 61 10 05 18 01 70 07");
  // The point inside the noisy input has length 0E, not 0C, because the unknown "70 07" lies
  // within it. Groups are matched by depth and not by number: 2C ends the inner group opened by
  // 23, then 1C ends the outer one.
  PBPoints pts;
  ASSERT_TRUE(pts.Unmarshal(noisy).ok());
  EXPECT_TRUE(pts.Equal(PBPoints{{SamplePoint()}}));
  // Equal bytes show that the skipped fields were not kept anywhere, unlike those of an Any.
  EXPECT_EQ(Encode(pts), clean);
}

TEST(PointPbDecode, ValueRules) {
  {
    SCOPED_TRACE("last alternative and last key win");
    Field f;
    ASSERT_TRUE(f.Unmarshal(Bytes("0A 01 61 10 05 5A 01 73 0A 01 62")).ok());
    EXPECT_EQ(f.key, "b");
    ASSERT_TRUE(std::holds_alternative<Field_S>(f.val));
    EXPECT_EQ(f.GetS(), "s");
    EXPECT_EQ(f.GetI(), 0);
  }
  {
    SCOPED_TRACE("bools from any non-zero varint");
    Field f;
    ASSERT_TRUE(f.Unmarshal(Bytes("28 02 40 02")).ok());
    EXPECT_TRUE(f.GetB());
    EXPECT_TRUE(f.is_tag);
  }
  {
    SCOPED_TRACE("metric types");
    // One receiver is used for all three inputs, since a later type simply overwrites the earlier
    // one. Unknown numbers are kept, and only the low 32 bits count: 2^32 + 3 becomes 3.
    Field f;
    ASSERT_TRUE(f.Unmarshal(Bytes("48 2A")).ok());
    EXPECT_EQ(f.type, MetricType::EXPONENTIAL_HISTOGRAM_START_TIME);
    EXPECT_EQ(String(f.type), "EXPONENTIAL_HISTOGRAM_START_TIME");
    ASSERT_TRUE(f.Unmarshal(Bytes("48 63")).ok());
    EXPECT_EQ(String(f.type), "99");
    ASSERT_TRUE(f.Unmarshal(Bytes("48 83 80 80 80 10")).ok());  // 2^32 + 3
    EXPECT_EQ(static_cast<int32_t>(f.type), 3);
  }
  {
    SCOPED_TRACE("zero-length bytes are set and empty");
    Field f;
    ASSERT_TRUE(f.Unmarshal(Bytes("32 00")).ok());
    // Looks at the optional itself because Equal treats absent and empty bytes as the same and
    // could not tell whether presence was kept.
    const auto* d = std::get_if<Field_D>(&f.val);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(d->d.has_value());
    EXPECT_TRUE(d->d->empty());
  }
  {
    SCOPED_TRACE("invalid UTF-8 is kept");
    Field f;
    ASSERT_TRUE(f.Unmarshal(Bytes("0A 02 FF FE")).ok());
    EXPECT_EQ(f.key, "\xFF\xFE");
  }
  {
    SCOPED_TRACE("tenth varint byte keeps its lowest bit only");
    Field f;
    // Nine bytes supply 63 bits and the tenth supplies bit 63; its other bits are shifted out. 7F
    // has no continuation bit, so this is no overflow, and with all 64 bits set the result is -1.
    ASSERT_TRUE(f.Unmarshal(Bytes("10 FF FF FF FF FF FF FF FF FF 7F")).ok());
    EXPECT_EQ(f.GetI(), -1);
  }
  {
    SCOPED_TRACE("Any keeps its unknown fields");
    Field f;
    // The unknown varint stands before the value and an unknown group after it. Both are collected
    // in reading order and written behind the known fields, so re-encoding keeps the length 0B but
    // changes the order.
    const std::string in = Bytes("3A 0B 0A 01 74 18 05 12 02 08 01 23 1C");
    ASSERT_TRUE(f.Unmarshal(in).ok());
    const Any* a = f.GetA();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->type_url, "t");
    EXPECT_EQ(Hex(a->value), "08 01");
    EXPECT_EQ(Hex(a->unknown), "18 05 23 1C");
    EXPECT_EQ(Hex(Encode(f)), "3A 0B 0A 01 74 12 02 08 01 18 05 23 1C");
  }
}

TEST(PointPbDecode, MapEntries) {
  struct Case {
    const char* label;
    std::string input;
    // The printed form shows the key and also separates an absent value, nil, from one that is
    // present, so one string checks the whole entry.
    std::string string;
  };
  // A missing key becomes the empty string and a missing value stays absent. A repeated key
  // replaces the earlier entry without merging, so the I 1 is gone. Entries are read more loosely
  // than messages: a field number of 0 is skipped here but is an error in PBPoints, and in "08 01
  // 6B" the key is read as length 1 and "k" although its wire type says varint.
  const Case cases[] = {
      {"no key", Bytes("0A 04 12 02 08 01"),
       "&Map{Map:map[string]*BasicTypes{: &BasicTypes{X:&BasicTypes_I{I:1,},"
       "},},}"},
      {"no value", Bytes("0A 03 0A 01 6B"),
       "&Map{Map:map[string]*BasicTypes{k: nil,},}"},
      {"same key replaces", Bytes("0A 07 0A 01 6B 12 02 08 01 0A 03 0A 01 6B"),
       "&Map{Map:map[string]*BasicTypes{k: nil,},}"},
      {"unknown and field-0 keys skipped", Bytes("0A 07 00 00 18 01 0A 01 6B"),
       "&Map{Map:map[string]*BasicTypes{k: nil,},}"},
      {"wire type of key not tested", Bytes("0A 03 08 01 6B"),
       "&Map{Map:map[string]*BasicTypes{k: nil,},}"},
      {"empty entry", Bytes("0A 00"),
       "&Map{Map:map[string]*BasicTypes{: nil,},}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Map m;
    ASSERT_TRUE(m.Unmarshal(c.input).ok());
    EXPECT_EQ(m.String(), c.string);
  }
}

TEST(PointPbDecode, MergesIntoReceiver) {
  const std::string bytes = Encode(PBPoints{{SamplePoint(), PBPoint{}}});
  PBPoints pts;
  ASSERT_TRUE(pts.Unmarshal(bytes).ok());
  ASSERT_TRUE(pts.Unmarshal(bytes).ok());
  // Decoding appends to lists: two points per pass give four, and index 2 is the first point of
  // the second pass. Callers that reuse a receiver need Reset in between.
  ASSERT_EQ(pts.arr.size(), 4u);
  EXPECT_TRUE(pts.arr[2].Equal(SamplePoint()));

  Map m;
  m.map["a"] = BT(BasicTypes_I{1});
  ASSERT_TRUE(m.Unmarshal(Bytes("0A 03 0A 01 62")).ok());
  // The entry that was there before stays, and the decoded key "b" joins it.
  EXPECT_EQ(m.map.size(), 2u);

  pts.Reset();
  EXPECT_TRUE(pts.arr.empty());
}

// ---------------------------------------------------------------------------
// Equality and text.

TEST(PointPbEqual, Cases) {
  // Two maps with the same content are built separately, so equality has to come from comparing
  // entries.
  Map absent_a, absent_b, absent_a2;
  absent_a.map["a"] = std::nullopt;
  absent_b.map["b"] = std::nullopt;
  absent_a2.map["a"] = std::nullopt;
  Map value_a;
  value_a.map["a"] = BasicTypes{};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Any any1{"t", "v", ""};
  Any any2{"t", "v", "x"};

  struct Case {
    const char* label;
    bool got;
    bool want;
  };
  // Equality is not the same as equal bytes: absent and empty data compare equal though one writes
  // nothing and the other "32 00". For maps, a key must be present on the other side. With {a:
  // absent} against {b: absent}, a lookup that treated a missing key like an absent value would
  // wrongly match.
  const Case cases[] = {
      {"absent bytes equal empty",
       KV("k", Field_D{}).Equal(KV("k", Field_D{""})), true},
      {"I 1 is not U 1", KV("k", Field_I{1}).Equal(KV("k", Field_U{1})), false},
      {"unset vs set", KV("k", {}).Equal(KV("k", Field_I{0})), false},
      {"both unset", KV("k", {}).Equal(KV("k", {})), true},
      {"NaN not NaN", KV("k", Field_F{nan}).Equal(KV("k", Field_F{nan})),
       false},
      {"0 equals -0", KV("k", Field_F{0.0}).Equal(KV("k", Field_F{-0.0})),
       true},
      {"absent Any vs absent Any", KV("k", Field_A{}).Equal(KV("k", Field_A{})),
       true},
      {"absent Any vs present",
       KV("k", Field_A{}).Equal(KV("k", Field_A{any1})), false},
      {"Any unknown bytes count",
       KV("k", Field_A{any1}).Equal(KV("k", Field_A{any2})), false},
      {"nullptr", SamplePoint().Equal(static_cast<const PBPoint*>(nullptr)),
       false},
      {"same point", SamplePoint().Equal(SamplePoint()), true},
      {"list length", PBPoints{{SamplePoint()}}.Equal(PBPoints{}), false},
      {"map same", absent_a.Equal(absent_a2), true},
      {"map other keys, absent values", absent_a.Equal(absent_b), false},
      {"map absent vs unset value", absent_a.Equal(value_a), false},
      {"map size", absent_a.Equal(Map{}), false},
      {"type differs",
       [] {
         // Both start identical, so the type set on b is the only possible reason for the result.
         Field a = KV("k", Field_I{1}), b = a;
         b.type = MetricType::COUNT;
         return a.Equal(b);
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PointPbText, CompactForms) {
  // Keys go in as z, a, m and must be printed as a, m, z, so the text does not depend on insertion
  // order.
  Map m;
  m.map["z"] = BT(BasicTypes_S{"s"});
  m.map["a"] = std::nullopt;
  m.map["m"] = BT(BasicTypes_F{1e6});
  PBPoint p = SamplePoint();
  p.warns.push_back(Warn{"t", "m"});
  Field typed = KV("k", Field_U{7});
  typed.type = static_cast<MetricType>(99);
  typed.is_tag = true;
  typed.unit = "u";
  typed.description = "d";

  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // Missing things print in three ways: an unset oneof as <nil>, an absent Any or map value as
  // nil, and absent bytes as [], just like empty ones. Bytes appear as decimal numbers, so 0xFF is
  // 255. Doubles change to exponent form at both ends: 1e6 prints as 1e+06, and 0.00001 as 1e-05
  // while 0.0001 stays plain.
  const Case cases[] = {
      {"warn", Warn{"t", "m"}.String(), "&Warn{Type:t,Msg:m,}"},
      {"debug", Debug{"i"}.String(), "&Debug{Info:i,}"},
      {"field without value", KV("k", {}).String(),
       "&Field{Key:k,Val:<nil>,IsTag:false,Type:UNSPECIFIED,Unit:,"
       "Description:,}"},
      {"field with all members", typed.String(),
       "&Field{Key:k,Val:&Field_U{U:7,},IsTag:true,Type:99,Unit:u,"
       "Description:d,}"},
      {"alternative", Field_I{5}.String(), "&Field_I{I:5,}"},
      {"double", Field_F{1e6}.String(), "&Field_F{F:1e+06,}"},
      {"small double", Field_F{0.0001}.String(), "&Field_F{F:0.0001,}"},
      {"tiny double", Field_F{0.00001}.String(), "&Field_F{F:1e-05,}"},
      {"bytes", Field_D{"\x01\x02\xff"}.String(), "&Field_D{D:[1 2 255],}"},
      {"absent bytes", Field_D{}.String(), "&Field_D{D:[],}"},
      {"any", Field_A{Any{"t", "\x08\x01", "\x18"}}.String(),
       "&Field_A{A:&Any{TypeUrl:t,Value:[8 1],Unknown:[24],},}"},
      {"absent any", Field_A{}.String(), "&Field_A{A:nil,}"},
      {"point", p.String(),
       "&PBPoint{Name:x,Fields:[]*Field{&Field{Key:a,Val:&Field_I{I:5,},"
       "IsTag:false,Type:UNSPECIFIED,Unit:,Description:,},},Time:1,"
       "Warns:[]*Warn{&Warn{Type:t,Msg:m,},},Debugs:[]*Debug{},}"},
      {"points", PBPoints{}.String(), "&PBPoints{Arr:[]*PBPoint{},}"},
      {"map sorted", m.String(),
       "&Map{Map:map[string]*BasicTypes{a: nil,m: &BasicTypes{X:"
       "&BasicTypes_F{F:1e+06,},},z: &BasicTypes{X:&BasicTypes_S{S:s,},},},}"},
      {"array", Array{{BT(BasicTypes_B{true}), BasicTypes{}}}.String(),
       "&Array{Arr:[]*BasicTypes{&BasicTypes{X:&BasicTypes_B{B:true,},},"
       "&BasicTypes{X:<nil>,},},}"},
      {"any demo", AnyDemo{"d"}.String(), "&AnyDemo{Demo:d,}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(PointPbText, SourceForms) {
  Map m;
  m.map["k"] = BT(BasicTypes_U{255});
  m.map["a"] = std::nullopt;
  struct Case {
    const char* label;
    std::string got;
    std::string want;
  };
  // This form differs from the compact one in more than layout: strings are quoted and escaped,
  // the metric type is its number, unsigned values and bytes are hex, and an unset oneof or an
  // empty list is omitted. SamplePoint therefore shows neither warnings nor debugs.
  const Case cases[] = {
      {"point", SamplePoint().SourceText(),
       "&point.PBPoint{Name: \"x\",\n"
       "Fields: []*point.Field{&point.Field{Key: \"a\",\n"
       "Val: &point.Field_I{I:5},\n"
       "IsTag: false,\n"
       "Type: 0,\n"
       "Unit: \"\",\n"
       "Description: \"\",\n"
       "}},\n"
       "Time: 1,\n"
       "}"},
      {"field without value", KV("q\"", {}).SourceText(),
       "&point.Field{Key: \"q\\\"\",\nIsTag: false,\nType: 0,\nUnit: \"\",\n"
       "Description: \"\",\n}"},
      {"unsigned", Field_U{255}.SourceText(), "&point.Field_U{U:0xff}"},
      {"bytes", Field_D{"\x01\xff"}.SourceText(),
       "&point.Field_D{D:[]byte{0x1, 0xff}}"},
      {"map", m.SourceText(),
       "&point.Map{Map: map[string]*point.BasicTypes{\"a\": nil,\"k\": "
       "&point.BasicTypes{X: &point.BasicTypes_U{U:0xff},\n},},\n}"},
      {"empty points", PBPoints{}.SourceText(), "&point.PBPoints{}"},
      {"warn", Warn{"t", "m"}.SourceText(),
       "&point.Warn{Type: \"t\",\nMsg: \"m\",\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

// ---------------------------------------------------------------------------
// Randomised round trip.

class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Returns 0 to n - 1; n must be positive. A plain remainder is used because the output of
  // std::mt19937_64 is fixed by the standard while that of the library's distributions is not, so
  // a seed gives the same numbers everywhere.
  int Int(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  std::string Text() {
    // Zero is listed twice, so about a third of the strings are empty and exercise omitted fields.
    // 130 is above 127 and needs a two-byte length prefix.
    static constexpr int kLens[] = {0, 0, 1, 3, 10, 130};
    std::string s(kLens[Int(6)], '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }

  // Mixes the sizes that matter for varints: zero, one byte, a random number of leading zero bits,
  // and the ten-byte values at the top, which are -1 to -4 when read as signed.
  uint64_t Number() {
    switch (Int(4)) {
      case 0:
        return 0;
      case 1:
        return rng_() & 0x7F;
      case 2:
        return rng_() >> Int(64);
      default:
        return ~uint64_t{0} - (rng_() & 3);  // negative as int64
    }
  }

  double Double() {
    switch (Int(5)) {
      case 0:
        return 0.0;
      case 1:
        return -0.0;
      case 2:
        return std::numeric_limits<double>::infinity();
      default: {
        double d = std::bit_cast<double>(rng_());
        // NaN does not equal itself, so a message holding one would fail the comparison after a
        // faultless round trip.
        return std::isnan(d) ? 1.25 : d;
      }
    }
  }

  // Text may itself be empty, so absent, empty and filled buffers all occur.
  std::optional<std::string> OptBytes() {
    if (Int(4) == 0) return std::nullopt;
    return Text();
  }

  Any MakeAny() {
    Any a{Text(), Text(), ""};
    // These must be complete fields with numbers other than 1 and 2, or decoding would reject them
    // or read them as the URL or value. They are number 3 as a varint and number 4 as four fixed
    // bytes.
    if (Int(3) == 0) a.unknown = Bytes("18 05 25 01 02 03 04");
    return a;
  }

  BasicTypes MakeBasicTypes() {
    BasicTypes b;
    switch (Int(7)) {
      // Leaves the oneof unset, which must also survive the round trip.
      case 0:
        break;
      case 1:
        b.x = BasicTypes_I{static_cast<int64_t>(Number())};
        break;
      case 2:
        b.x = BasicTypes_U{Number()};
        break;
      case 3:
        b.x = BasicTypes_F{Double()};
        break;
      case 4:
        b.x = BasicTypes_B{Int(2) == 0};
        break;
      case 5:
        b.x = BasicTypes_D{OptBytes()};
        break;
      default:
        b.x = BasicTypes_S{Text()};
    }
    return b;
  }

  Array MakeArray() {
    Array a;
    for (int i = Int(4); i > 0; --i) a.arr.push_back(MakeBasicTypes());
    return a;
  }

  Map MakeMap() {
    Map m;
    for (int i = Int(4); i > 0; --i) {
      std::optional<BasicTypes> v;
      if (Int(3) != 0) v = MakeBasicTypes();
      // Keys may repeat, the empty one above all, and a repeat overwrites the earlier value. The
      // map can thus end up smaller than the number drawn.
      m.map[Text()] = std::move(v);
    }
    return m;
  }

  Field MakeField() {
    Field f;
    f.key = Text();
    switch (Int(8)) {
      case 0:
        break;
      case 1:
        f.val = Field_I{static_cast<int64_t>(Number())};
        break;
      case 2:
        f.val = Field_U{Number()};
        break;
      case 3:
        f.val = Field_F{Double()};
        break;
      case 4:
        f.val = Field_B{Int(2) == 0};
        break;
      case 5:
        f.val = Field_D{OptBytes()};
        break;
      case 6:
        f.val = Field_S{Text()};
        break;
      default:
        // Produces an absent Any in one of five such draws, which is one of the cases Normalize
        // has to deal with.
        f.val = Int(5) == 0 ? Field_A{} : Field_A{MakeAny()};
    }
    f.is_tag = Int(2) == 0;
    // Takes the low 32 bits of any number, so unnamed and negative types appear as well, and they
    // must be preserved like named ones.
    f.type = static_cast<MetricType>(static_cast<int32_t>(Number()));
    f.unit = Text();
    f.description = Text();
    return f;
  }

  PBPoint MakePoint() {
    PBPoint p;
    p.name = Text();
    for (int i = Int(5); i > 0; --i) p.fields.push_back(MakeField());
    p.time = static_cast<int64_t>(Number());
    for (int i = Int(3); i > 0; --i) p.warns.push_back(Warn{Text(), Text()});
    for (int i = Int(3); i > 0; --i) p.debugs.push_back(Debug{Text()});
    return p;
  }

  PBPoints MakePoints() {
    PBPoints pts;
    for (int i = Int(4); i > 0; --i) pts.arr.push_back(MakePoint());
    return pts;
  }

 private:
  // Advances with each draw, so adding or reordering draws changes all later messages of the same
  // seed.
  std::mt19937_64 rng_;
};

// What reading the encoding back gives: an absent byte buffer or Any writes
// nothing, so its oneof reads back unset.
void Normalize(BasicTypes* b) {
  // Only absent data is cleared. Empty data is written with length 0 and reads back as set, so it
  // must stay.
  if (auto* d = std::get_if<BasicTypes_D>(&b->x); d && !d->d) b->x = {};
}
void Normalize(Array* a) {
  for (auto& e : a->arr) Normalize(&e);
}
void Normalize(Map* m) {
  for (auto& [k, v] : m->map) {
    // An absent map value is left alone: its entry is still written with the key and reads back as
    // absent.
    if (v) Normalize(&*v);
  }
}
void Normalize(PBPoints* pts) {
  for (auto& p : pts->arr) {
    for (auto& f : p.fields) {
      // Once this line has cleared the value, the next one finds no Field_A and does nothing, so
      // their order does not matter.
      if (auto* d = std::get_if<Field_D>(&f.val); d && !d->d) f.val = {};
      if (auto* a = std::get_if<Field_A>(&f.val); a && !a->a) f.val = {};
    }
  }
}

// Encodes the original, not the normalised copy, so absent data really passes through the writers.
// The copy serves only as the expected result of decoding.
template <class M>
void CheckRoundTrip(const M& original) {
  M expected = original;
  Normalize(&expected);
  const std::string bytes = Encode(original);
  M decoded;
  base::Error err = decoded.Unmarshal(bytes);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(decoded.Equal(expected)) << decoded.String() << "\n"
                                       << expected.String();
  EXPECT_EQ(decoded.String(), expected.String());
  // Stricter than Equal, which takes 0.0 and -0.0 as the same: their encodings differ in the sign
  // bit, so a lost sign is caught here.
  EXPECT_EQ(Encode(decoded), bytes);
}

TEST(PointPbRoundTrip, RandomMessages) {
  Gen gen(20261217);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    CheckRoundTrip(gen.MakePoints());
    CheckRoundTrip(gen.MakeArray());
    CheckRoundTrip(gen.MakeMap());
    // A failed ASSERT leaves only CheckRoundTrip, so the loop has to stop itself; otherwise one
    // fault could be reported a thousand times.
    if (::testing::Test::HasFailure()) return;
  }
}

// Every truncation of a valid payload fails cleanly (or, at a record
// boundary, decodes a prefix), and never reads past the input.
TEST(PointPbRoundTrip, TruncatedPayloads) {
  Gen gen(7);
  for (int i = 0; i < 50; ++i) {
    const std::string bytes = Encode(gen.MakePoints());
    // Starts with the empty prefix, which is a valid empty message, and stops one byte short of
    // the full payload.
    for (size_t n = 0; n < bytes.size(); ++n) {
      std::string cut(bytes.data(), n);  // own buffer: ASan sees overreads
      PBPoints pts;
      base::Error err = pts.Unmarshal(cut);
      // Success is accepted without looking at the result, since a cut between two points leaves a
      // valid shorter list. A failure must be an unexpected end or carry the decoder's own prefix.
      if (!err.ok()) {
        EXPECT_TRUE(err.Is(base::ErrUnexpectedEOF) ||
                    err.message().starts_with("proto: "))
            << err.message();
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::point
