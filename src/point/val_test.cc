/*
 * Checks the conversions of val.h in both directions: plain values into field values, arrays and
 * maps, and packed messages back into plain values through AnyRaw. Cases that turn on a switch
 * pass explicit ValSettings, so they do not depend on the process-wide ones; the last test alone
 * flips the process switch and puts it back. Error texts are compared whole, so a change of
 * wording there fails here too.
 */
#include "src/point/val.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvane::point {
namespace {

// Each setting turns on one switch at most, so a failing case points at the switch that matters.
constexpr ValSettings kOff{};
constexpr ValSettings kMixed{.enable_mixed_array_field = true};
constexpr ValSettings kDict{.enable_dict_field = true};

// std::get throws when the variant holds another alternative, so each line checks the chosen field
// kind as well as the value: signed widths must land in Field_I and unsigned ones in Field_U.
TEST(NewValTest, ScalarsKeepTheirValue) {
  EXPECT_EQ(std::get<Field_I>(NewVal(Value(int8_t{-1}))).i, -1);
  EXPECT_EQ(std::get<Field_I>(NewVal(Value(int16_t{-300}))).i, -300);
  EXPECT_EQ(std::get<Field_U>(NewVal(Value(uint8_t{255}))).u, 255u);
  // 1 << 63 is one more than int64_t can hold, so this covers the part of the unsigned range that
  // a signed field could not carry.
  EXPECT_EQ(std::get<Field_U>(NewVal(Value(uint64_t{1} << 63))).u,
            uint64_t{1} << 63);
  // 0.5 has an exact binary form, so the float widened to double can be compared with plain
  // equality.
  EXPECT_EQ(std::get<Field_F>(NewVal(Value(0.5f))).f, 0.5);
  EXPECT_TRUE(std::get<Field_B>(NewVal(Value(true))).b);
  EXPECT_EQ(std::get<Field_S>(NewVal(Value("abc"))).s, "abc");
  // A list of unsigned bytes is a byte string, never an array.
  EXPECT_EQ(*std::get<Field_D>(NewVal(Value(std::vector<uint8_t>{1, 2}))).d,
            std::string("\x01\x02", 2));
  // The message is carried as it is: its type_url need not name a type this code can unpack.
  Any any;
  any.type_url = "x/y";
  EXPECT_EQ(std::get<Field_A>(NewVal(Value(any))).a->type_url, "x/y");
}

// Index 0 is the monostate alternative, so these cases expect "no value" and not an error.
TEST(NewValTest, WithoutFieldForm) {
  EXPECT_EQ(NewVal(Value()).index(), 0u);
  // The dict switch makes no difference here: a dict has no field form of its own and has to go
  // through NewMap.
  EXPECT_EQ(NewVal(Value(Dict{{"a", Value(1)}}), kDict).index(), 0u);
  EXPECT_EQ(NewVal(Value(List{Value(List{})})).index(), 0u);
  EXPECT_EQ(NewVal(Value(List{Value(Any{})})).index(), 0u);
  // NewArray refuses the null at index 1, and NewVal has no error to return, so the whole list
  // comes out as no value and the 1 is lost with it.
  EXPECT_EQ(NewVal(Value(List{Value(1), Value()})).index(), 0u);
  // Mixed kinds give no value while mixed arrays are off.
  EXPECT_EQ(
      NewVal(Value(List{Value(int64_t{1}), Value(uint64_t{2})}), kOff).index(),
      0u);
  // The same list as above gets a value once mixed kinds are allowed, which shows that the switch
  // alone caused the refusal.
  EXPECT_NE(NewVal(Value(List{Value(int64_t{1}), Value(uint64_t{2})}), kMixed)
                .index(),
            0u);
}

TEST(NewArrayTest, ErrorsAndWidths) {
  struct Case {
    const char* label;
    List list;
    ValSettings s;
    std::string err;  // empty: success
  };
  // Kinds are compared after widening, so int64 next to int32 passes with mixed arrays off, while
  // int64 next to uint64 does not. In the row "a", "b", true, 1 the element at [2] is the first to
  // differ from [0], so the integer at [3] is not mentioned. A null element is refused even where
  // mixed kinds are allowed.
  const Case cases[] = {
      {"64-bit and 32-bit signed are one kind",
       {Value(int64_t{1}), Value(int32_t{2})},
       kOff,
       ""},
      {"32-bit and 64-bit floats are one kind",
       {Value(1.5f), Value(2.5)},
       kOff,
       ""},
      {"signed and unsigned are mixed",
       {Value(int64_t{1}), Value(uint64_t{2})},
       kOff,
       "mixed type elements found in array([0]: *point.BasicTypes_I <> [1]: "
       "*point.BasicTypes_U)"},
      {"first difference is reported with its index",
       {Value("a"), Value("b"), Value(true), Value(1)},
       kOff,
       "mixed type elements found in array([0]: *point.BasicTypes_S <> [2]: "
       "*point.BasicTypes_B)"},
      {"mixed allowed", {Value(int64_t{1}), Value("x")}, kMixed, ""},
      {"nil element",
       {Value(1), Value()},
       kMixed,
       "got nil(index: 1) within array"},
      {"nested list",
       {Value(List{})},
       kOff,
       "unknown element type \"[]value\"(index: 0) within array"},
      {"empty", {}, kOff, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = NewArray(c.list, c.s);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      // One entry per input element is expected; for the empty list that means success with size
      // 0.
      EXPECT_EQ(got->arr.size(), c.list.size());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // With mixed arrays on, each element is still widened within its own kind: int8_t to the signed
  // field, float to the double one.
  auto arr = NewArray({Value(int8_t{-1}), Value(1.5f)}, kMixed);
  ASSERT_TRUE(arr.ok());
  EXPECT_EQ(arr->arr[0].GetI(), -1);
  EXPECT_EQ(arr->arr[1].GetF(), 1.5);
}

TEST(NewMapTest, SwitchAndElements) {
  // Refused whatever it holds while dicts are off, the empty map too.
  for (const Dict& d : {Dict{}, Dict{{"a", Value(1)}}}) {
    auto m = NewMap(d, kOff);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), "dict/map field value not allowed");
  }
  // Unlike an array, a map accepts a null: the key stays present and its entry has no value.
  auto m = NewMap({{"a", Value()}, {"b", Value(uint16_t{7})}}, kDict);
  ASSERT_TRUE(m.ok());
  ASSERT_EQ(m->map.size(), 2u);
  EXPECT_FALSE(m->map.at("a").has_value());
  EXPECT_EQ(m->map.at("b")->GetU(), 7u);

  // The list is refused for its type even though it is empty, and the message gives the type but
  // not the key.
  auto bad = NewMap({{"a", Value(List{})}}, kDict);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "unknown type \"[]value\" within map");
}

TEST(AnyRawTest, Arrays) {
  const Any strings = NewStringArray(std::vector<std::string>{"a", "b", "c"});
  EXPECT_EQ(strings.type_url, "type.googleapis.com/point.Array");
  auto v = AnyRaw(&strings, kOff);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::vector<std::string>>(v->variant()),
            (std::vector<std::string>{"a", "b", "c"}));

  // The packed form keeps the kind but not the width, so int32_t elements come back as int64_t.
  // The uint16_t and float cases below widen in the same way.
  const Any ints = NewIntArray(std::vector<int32_t>{-1, 2});
  v = AnyRaw(&ints, kOff);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::vector<int64_t>>(v->variant()),
            (std::vector<int64_t>{-1, 2}));

  const Any uints = NewUintArray(std::vector<uint16_t>{7});
  v = AnyRaw(&uints, kOff);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::vector<uint64_t>>(v->variant()),
            (std::vector<uint64_t>{7}));
  const Any floats = NewFloatArray(std::vector<float>{0.5f});
  v = AnyRaw(&floats, kOff);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<std::vector<double>>(v->variant()),
            (std::vector<double>{0.5}));

  // Empty array: no value with mixed arrays off, an empty list with them on.
  const Any empty = NewBoolArray({});
  v = AnyRaw(&empty, kOff);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_null());
  v = AnyRaw(&empty, kMixed);
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(std::get<List>(v->variant()).empty());

  // A mixed array packed while allowed is refused when read with it off,
  // and read back in its own kinds with it on.
  auto mixed = NewAnyArray({Value(int64_t{1}), Value(uint64_t{2})}, kMixed);
  ASSERT_TRUE(mixed.ok());
  v = AnyRaw(&*mixed, kOff);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "mixed type elements found in array([0]: *point.BasicTypes_I <> "
            "[1]: *point.BasicTypes_U)");
  // The same packed message is read again with only the setting changed: the mixed check runs on
  // reading as well as on building.
  v = AnyRaw(&*mixed, kMixed);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(std::get<List>(v->variant()),
            (List{Value(int64_t{1}), Value(uint64_t{2})}));
}

TEST(AnyRawTest, ElementsWithoutValue) {
  // The array is built by hand because NewArray would refuse an element without a value; NewAny
  // packs it without complaint.
  Array one;
  one.arr.emplace_back();
  auto any = NewAny(one);
  ASSERT_TRUE(any.ok());
  auto v = AnyRaw(&*any, kOff);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "unknown type \"<nil>\" within array");

  // Element [0] has a kind and [1] has none, so this could also be taken for a mixed array. The
  // missing value has to be reported instead, under both settings.
  Array two;
  two.arr.emplace_back().x = BasicTypes_I{1};
  two.arr.emplace_back();
  any = NewAny(two);
  ASSERT_TRUE(any.ok());
  for (ValSettings s : {kOff, kMixed}) {
    v = AnyRaw(&*any, s);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "unknown type \"<nil>\" within array");
  }
}

// Four kinds share one map although the mixed switch is not set: the one-kind rule is for arrays
// only.
TEST(AnyRawTest, Maps) {
  auto m = NewMap({{"i", Value(int64_t{-2})},
                   {"s", Value("x")},
                   {"d", Value(Bytes{"\x01"})},
                   {"f", Value(0.5)}},
                  kDict);
  ASSERT_TRUE(m.ok());
  auto any = NewAny(*m);
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->type_url, "type.googleapis.com/point.Map");

  auto v = AnyRaw(&*any, kOff);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "dict/map field value not allowed");

  v = AnyRaw(&*any, kDict);
  ASSERT_TRUE(v.ok()) << v.error().message();
  // The entries already use the widest form of their kind, so the dict read back can equal the
  // input exactly, with text and bytes still told apart.
  const Dict want{{"i", Value(int64_t{-2})},
                  {"s", Value("x")},
                  {"d", Value(Bytes{"\x01"})},
                  {"f", Value(0.5)}};
  EXPECT_EQ(std::get<Dict>(v->variant()), want);

  // A null entry can be stored and packed but not read back, so building a map successfully does
  // not mean AnyRaw will accept it.
  auto nil_entry = NewMap({{"a", Value()}}, kDict);
  ASSERT_TRUE(nil_entry.ok());
  any = NewAny(*nil_entry);
  ASSERT_TRUE(any.ok());
  v = AnyRaw(&*any, kDict);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "unknown type \"<nil>\" within map");
}

TEST(AnyRawTest, OtherAnys) {
  auto v = AnyRaw(nullptr);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "nil value");

  // The whole type URL has to match: the right message name under another prefix, or with no
  // prefix, is still unknown. Dicts are on, so the switch cannot be what refuses these.
  for (const char* url : {"type.googleapis.com/point.Field",
                          "example.com/point.Array", "point.Array", ""}) {
    SCOPED_TRACE(url);
    Any any;
    any.type_url = url;
    v = AnyRaw(&any, kDict);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), "unknown type \"" + std::string(url) + "\"");
  }

  // A decoding error of the inner message is handed back unchanged.
  Any broken;
  // The type is right but the value breaks off early, and callers must still be able to recognise
  // the cause with Is().
  broken.type_url = "type.googleapis.com/point.Array";
  broken.value = "\x0a\x05";
  v = AnyRaw(&broken, kOff);
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().Is(base::ErrUnexpectedEOF));
}

TEST(SwitchTest, DefaultReadsTheProcessSwitchOnEveryCall) {
  const Dict d{{"a", Value(1)}};
  // The test needs the switch to be off at the start, so no other test in this process may leave
  // it on.
  ASSERT_FALSE(EnableDictField());
  EXPECT_FALSE(NewMap(d).ok());
  // The checks up to the reset use EXPECT because a failed ASSERT would return at once and leave
  // the switch on for later tests.
  SetEnableDictField(true);
  EXPECT_TRUE(NewMap(d).ok());
  SetEnableDictField(false);
  // A per-call setting never needs the global.
  EXPECT_TRUE(NewMap(d, ValSettings::CurrentWithDict()).ok());
  EXPECT_FALSE(EnableDictField());
}

}  // namespace
}  // namespace quorvane::point
