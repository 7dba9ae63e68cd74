/*
 * Tests the JSON value type on values built in code and on text run through Parse. It covers which
 * kind a number literal gets, member order and equality, the removal of duplicate keys, and three
 * ways of output. Marshal normalises how numbers are spelled, WriteJsonNumbersAsWritten keeps
 * their spelling, and FormatV gives an unquoted print form; the expected strings pin down these
 * differences.
 */
#include "src/base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>

#include "src/base/json/parse.h"

namespace quorvane::base::json {
namespace {

// The integer rows sit on the edges of the ranges: 9223372036854775808 is 2^63, one more than
// int64 holds, and 18446744073709551616 is 2^64, one more than uint64 holds. "1.0" is a double
// despite its whole value, because it is written with a fraction.
TEST(ValueTest, KindNamesAreGos) {
  struct Case {
    const char* text;
    Kind kind;
    const char* name;
  } cases[] = {
      {"null", Kind::kNull, "null"},
      {"true", Kind::kBool, "bool"},
      {"-1", Kind::kInt64, "number"},
      {"9223372036854775808", Kind::kUint64, "number"},
      {"18446744073709551616", Kind::kDouble, "number"},
      {"1.0", Kind::kDouble, "number"},
      {R"("s")", Kind::kString, "string"},
      {"[]", Kind::kArray, "array"},
      {"{}", Kind::kObject, "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Value> v = Parse(c.text);
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->kind(), c.kind);
    EXPECT_EQ(KindName(v->kind()), c.name);
  }
}

// "b" goes in before "a", so the positions checked below show sorting and not insertion order. The
// second Set of "b" replaces the first, which keeps the size at three.
TEST(ValueTest, ObjectsStaySortedAndNumbersCompareByValue) {
  Value o;
  o.Set("b", Value(int64_t{1}));
  o.Set("a", Value("x"));
  // The subscript first inserts a null under "c", and the assignment then fills it.
  o["c"] = Value(true);
  o.Set("b", Value(uint64_t{2}));
  ASSERT_TRUE(o.is_object());
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.object()[0].first, "a");
  EXPECT_EQ(o.object()[1].first, "b");
  EXPECT_EQ(*o.Find("b"), Value(uint64_t{2}));
  EXPECT_EQ(o.Find("z"), nullptr);

  EXPECT_EQ(Value(int64_t{2}), Value(uint64_t{2}));
  EXPECT_EQ(Value(int64_t{2}), Value(2.0));
  // These two have the same 64-bit pattern, so a comparison that cast without looking at the sign
  // would call them equal.
  EXPECT_NE(Value(int64_t{-1}), Value(uint64_t{18446744073709551615u}));
  EXPECT_NE(Value("2"), Value(int64_t{2}));
  // The texts differ in spacing and in 1 against 1.0, which shows that comparison by value also
  // reaches nested elements.
  EXPECT_EQ(*Parse(R"({"a":[1,{"b":null}]})"),
            *Parse(R"({ "a" : [ 1.0, {"b": null} ] })"));
}

TEST(ValueTest, SortMembersKeepsTheLastOfEqualKeys) {
  // Fills the vector directly, so it may break the order that a Value would require. The run of
  // three equal keys makes sure that more than one earlier duplicate is dropped: sorted it is a2,
  // b1, b3, b4, and b1 and b3 go.
  Object o = {{"b", Value(int64_t{1})},
              {"a", Value(int64_t{2})},
              {"b", Value(int64_t{3})},
              {"b", Value(int64_t{4})}};
  SortMembers(&o);
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o[0], (Member{"a", Value(int64_t{2})}));
  EXPECT_EQ(o[1], (Member{"b", Value(int64_t{4})}));
}

TEST(ValueTest, NumberTextKeepsTheLiteral) {
  EXPECT_EQ(Parse("1e30")->NumberText(), "1e30");
  EXPECT_EQ(Parse("-0.50")->NumberText(), "-0.50");
  // The largest uint64: integers keep no literal, so this text is formatted anew from the number.
  EXPECT_EQ(Parse("18446744073709551615")->NumberText(),
            "18446744073709551615");
  // No literal was given, so the text is computed and comes out short, though 0.1 has no exact
  // double.
  EXPECT_EQ(Value(0.1).NumberText(), "0.1");
}

// In the first row "Z" (5a) precedes "a" (61), and "é" comes last because its UTF-8 form starts
// with c3.
TEST(MarshalTest, GoForm) {
  const struct {
    const char* label;
    const char* in;
    const char* want;
  } cases[] = {
      {"keys sorted by bytes", R"({"b":1,"a":2,"é":3,"Z":4})",
       R"({"Z":4,"a":2,"b":1,"é":3})"},
      {"integers exact",
       R"([9223372036854775807,-9223372036854775808,18446744073709551615])",
       R"([9223372036854775807,-9223372036854775808,18446744073709551615])"},
      {"floats in Go form", R"([1.0,1e21,1E-7,0.5,-0.0,12345678.9])",
       R"([1,1e+21,1e-7,0.5,-0,12345678.9])"},
      {"html escaped", R"({"<k>":"a&b"})", R"({"\u003ck\u003e":"a\u0026b"})"},
      {"nested", R"({"a":[true,false,null,{"z":{},"y":[]}]})",
       R"({"a":[true,false,null,{"y":[],"z":{}}]})"},
      {"scalar", R"("x")", R"("x")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Marshal(*Parse(c.in));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // JSON text has no spelling for NaN, so the value is built in code to reach the error path.
  auto bad = Marshal(Value(std::nan("")));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
}

TEST(ValueTest, NumbersAsWritten) {
  Result<Value> v = Parse(R"({"b":[1.50,2e3,-0.0],"a":7,"c":"x<"})");
  ASSERT_TRUE(v.ok()) << v.error().message();
  JsonWriter w;
  WriteJsonNumbersAsWritten(w, *v);
  // If Finish failed, "?" would show up as a plain mismatch. Only the numbers keep their spelling:
  // keys are still sorted and '<' is still escaped.
  EXPECT_EQ(w.Finish().value_or("?"),
            R"({"a":7,"b":[1.50,2e3,-0.0],"c":"x\u003c"})");
}

// A whole double prints without a fraction, so 30.0 looks like an integer, and 1e21 is large
// enough to get an exponent. The map row lists its keys in sorted order, as the Object constructor
// requires.
TEST(ValueTest, FormatV) {
  struct Case {
    const char* label;
    Value value;
    const char* want;
  } cases[] = {
      {"null", Value(), "<nil>"},
      {"bool", Value(true), "true"},
      {"int", Value(int64_t{-3}), "-3"},
      {"uint", Value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"whole float", Value(30.0), "30"},
      {"fraction", Value(1.5), "1.5"},
      {"large float", Value(1e21), "1e+21"},
      {"string", Value("a b"), "a b"},
      {"list", Value(Array{Value(int64_t{1}), Value("x"), Value(Array{})}),
       "[1 x []]"},
      {"map", Value(Object{{"a", Value(true)}, {"b", Value()}}),
       "map[a:true b:<nil>]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(FormatV(c.value), c.want);
  }
}

}  // namespace
}  // namespace quorvane::base::json
