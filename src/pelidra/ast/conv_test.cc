/*
 * Pins the exact text, and the exact error messages, that `Conv2String` and `JsonText` give for
 * host values. Tables of `Case` rows pass through a loop that converts each value under its kind
 * and compares the whole string, so one changed character fails a row. Two further tests build
 * values by hand that a plain row can't express: containers that hold themselves, and lists nested
 * right up to the depth limit and one past it.
 */
#include "src/pelidra/ast/conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

namespace quorvane::pelidra::ast {
namespace {

// A fresh container on each call, so no two rows share a list or map and a change to one can't
// show up in another.
ListRef L(List l) { return std::make_shared<List>(std::move(l)); }
MapRef M(Map m) { return std::make_shared<Map>(std::move(m)); }

// A value of a kind, and its text or error.
struct Case {
  const char* label;
  Value v;
  DType kind;
  // The expected text in `TextOfEachKind`, the expected error message in the tests that refuse.
  std::string want;
};

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The kind passed in picks the conversion, not the type the value holds: 3 under `kNil` gives "",
// and an absent value gives "" under `kInt` but "null" under `kList`. The same host value can also
// read differently by place. The largest uint64_t is "-1" as a scalar and 18446744073709551615
// inside a list; 0.1f is widened to 0.10000000149011612 as a scalar and stays 0.1 inside a list.
TEST(Conv2StringTest, TextOfEachKind) {
  const Case cases[] = {
      {"nil", Value(), DType::kNil, ""},
      {"nil kind ignores the value", Value(int64_t{3}), DType::kNil, ""},
      {"true", Value(true), DType::kBool, "true"},
      {"false", Value(false), DType::kBool, "false"},
      {"int", Value(int64_t{-42}), DType::kInt, "-42"},
      {"int8", Value(int8_t{-8}), DType::kInt, "-8"},
      {"uint32", Value(uint32_t{4000000000u}), DType::kInt, "4000000000"},
      {"uint64 reads as its signed bits",
       Value(std::numeric_limits<uint64_t>::max()), DType::kInt, "-1"},
      {"float", Value(0.1), DType::kFloat, "0.1"},
      {"small float has no exponent", Value(1e-7), DType::kFloat, "0.0000001"},
      {"large float has no exponent", Value(1e21), DType::kFloat,
       "1000000000000000000000"},
      {"NaN", Value(kNaN), DType::kFloat, "NaN"},
      {"+Inf", Value(kInf), DType::kFloat, "+Inf"},
      {"-Inf", Value(-kInf), DType::kFloat, "-Inf"},
      {"float32 widened", Value(0.1f), DType::kFloat, "0.10000000149011612"},
      {"str", Value(std::string("a<b")), DType::kStr, "a<b"},
      {"bytes", Value(Bytes{"\x01z"}), DType::kStr, "\x01z"},
      {"list under a scalar kind", Value(L({Value(int64_t{1})})), DType::kStr,
       ""},
      {"absent under a scalar kind", Value(), DType::kInt, ""},
      {"list mixed kinds", Value(L({Value(int64_t{1}), Value(2.5)})),
       DType::kList, "[1,2.5]"},
      {"empty list", Value(L({})), DType::kList, "[]"},
      {"absent list", Value(ListRef()), DType::kList, "null"},
      {"absent map", Value(MapRef()), DType::kMap, "null"},
      {"absent value as list", Value(), DType::kList, "null"},
      {"map keys sorted, html escaped",
       Value(M({{"b", Value(int64_t{1})},
                {"a", Value(std::string("<&>"))},
                {"B", Value(true)}})),
       DType::kMap, R"({"B":true,"a":"\u003c\u0026\u003e","b":1})"},
      {"keys sorted bytewise",
       Value(M({{"\xc3\xa9", Value()}, {"z", Value()}})), DType::kMap,
       "{\"z\":null,\"\xc3\xa9\":null}"},
      {"float exponents padded",
       Value(L({Value(1e-7), Value(1e21), Value(1.5e-300), Value(0.000001)})),
       DType::kList, "[1e-07,1e+21,1.5e-300,0.000001]"},
      {"float32 in a list keeps its width", Value(L({Value(0.1f)})),
       DType::kList, "[0.1]"},
      {"bytes as base64", Value(L({Value(Bytes{"hi!"})})), DType::kList,
       R"(["aGkh"])"},
      {"invalid utf-8", Value(L({Value(std::string("a\xff"))})), DType::kList,
       R"(["a\ufffd"])"},
      {"integer widths",
       Value(L({Value(std::numeric_limits<uint64_t>::max()),
                Value(std::numeric_limits<int64_t>::min()), Value(uint8_t{7}),
                Value(int16_t{-3})})),
       DType::kList, "[18446744073709551615,-9223372036854775808,7,-3]"},
      {"nested", Value(M({{"l", Value(L({Value(M({})), Value()}))}})),
       DType::kMap, R"({"l":[{},null]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Conv2String(c.v, c.kind);
    // Must stop here on failure, since the next line reads the result's value.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Only 1e-7 tells the two forms apart: padding makes it 1e-07, while the exponents 21 and 300
// already have two digits or more.
TEST(JsonTextTest, ExponentsAsGoEncodingJSONWritesThem) {
  const Value v(std::make_shared<pelidra::ast::List>(
      pelidra::ast::List{Value(1e-7), Value(1e21), Value(1.5e-300)}));
  EXPECT_EQ(*JsonText(v), "[1e-07,1e+21,1.5e-300]");
  EXPECT_EQ(*JsonText(v, /*pad_exponent=*/false), "[1e-7,1e+21,1.5e-300]");
}

// The cast of 99 is well defined because `DType` has a fixed underlying type, so numbers without
// an enumerator are valid values. The NaN and -Inf rows sit inside containers because the same
// floats as scalars do have a text.
TEST(Conv2StringTest, Refusals) {
  const Case cases[] = {
      {"void", Value(int64_t{1}), DType::kVoid, "unsupported data type 1"},
      {"invalid", Value(), DType::kInvalid, "unsupported data type 0"},
      {"unknown number", Value(), static_cast<DType>(99),
       "unsupported data type 99"},
      {"NaN in a list", Value(L({Value(int64_t{1}), Value(kNaN)})),
       DType::kList, "json: unsupported value: NaN"},
      {"Inf in a map", Value(M({{"x", Value(-kInf)}})), DType::kMap,
       "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Conv2String(c.v, c.kind);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A script can make a list or map that holds itself; its text must be an
// error, not a stack overflow.
TEST(Conv2StringTest, SelfContainingValuesFail) {
  // The 0 only makes room for a slot, which is then overwritten with a reference to the list
  // itself.
  ListRef list = L({Value(int64_t{0})});
  (*list)[0] = Value(list);
  // Here the cycle passes through a list, yet the error names the map: the walk starts at the map,
  // and the map is the first container it meets again.
  MapRef map = M({});
  (*map)["k"] = Value(L({Value(map)}));
  const Case cases[] = {
      {"list", Value(list), DType::kList,
       "json: unsupported value: encountered a cycle via list"},
      {"map through a list", Value(map), DType::kMap,
       "json: unsupported value: encountered a cycle via map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = Conv2String(c.v, c.kind);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.want);
  }
  list->clear();  // break the cycles, or they leak
  map->clear();
}

TEST(Conv2StringTest, NestingLimit) {
  // Wraps the integer 1 in `depth` lists, so a depth of 2 gives [[1]] and a depth of 0 the bare
  // integer.
  auto nested = [](int depth) {
    Value v(int64_t{1});
    for (int i = 0; i < depth; ++i) v = Value(L({v}));
    return v;
  };
  auto ok = Conv2String(nested(kMaxJsonNesting), DType::kList);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  // One opening and one closing bracket per level plus the digit 1: 1000 levels make 2001
  // characters.
  EXPECT_EQ(ok->size(), 2 * static_cast<size_t>(kMaxJsonNesting) + 1);
  // One level more is refused, which makes the limit inclusive.
  auto deep = Conv2String(nested(kMaxJsonNesting + 1), DType::kList);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(),
            "json: unsupported value: nesting deeper than 1000 levels");
}

}  // namespace
}  // namespace quorvane::pelidra::ast
