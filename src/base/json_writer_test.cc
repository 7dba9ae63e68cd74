/*
 * Compares the writer's output byte for byte with expected JSON for strings, numbers, whole
 * records and indented text. Table rows each start from a fresh writer or string, so nothing
 * carries over between them. The other tests drive one writer through a chain of calls, to see
 * commas, the kept error and the state left by Finish.
 */
#include "src/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::base {
namespace {

TEST(JsonWriterTest, StringEscapingMatchesGo) {
  struct Case {
    const char* label;
    // A std::string can hold the NUL byte of the "other controls" row, which passes its length, 3,
    // explicitly.
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3),
       R"("\u0000\u0001\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"html", "<a href='x'>&</a>",
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"unicode stays", "é中😀", "\"é中😀\""},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"invalid byte", "a\xffz", R"("a\ufffdz")"},
      {"truncated sequence", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string out;
    AppendJsonString(&out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

// Rows sit on both sides of each switch in notation: 0.000001 stays in plain digits while
// 0.0000001 becomes 1e-7, and 1e20 is written out while 1e21 gets an exponent.
TEST(JsonWriterTest, NumbersMatchGo) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.2345e-10, "1.2345e-10"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.Double(c.v);
    auto got = w.Finish();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  // Float32 must pick the shortest digits for 32 bits: 0.1f widened to double would print as
  // 0.10000000149011612. The integer limits would lose their last digits if they passed through a
  // double.
  JsonWriter w;
  w.BeginArray();
  w.Float32(0.1f);
  w.Float32(1e-7f);
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.EndArray();
  EXPECT_EQ(*w.Finish(),
            "[0.1,1e-7,-9223372036854775808,18446744073709551615]");
}

TEST(JsonWriterTest, PaddedExponentKeepsTwoDigits) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0.0000001, "1e-07"},
      {1e21, "1e+21"},
      {-1.5e-9, "-1.5e-09"},
      {1.2345e-10, "1.2345e-10"},
      {1e100, "1e+100"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.set_pad_exponent(true);
    w.Double(c.v);
    auto got = w.Finish();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  JsonWriter w;
  w.set_pad_exponent(true);
  w.Float32(1e-7f);
  EXPECT_EQ(*w.Finish(), "1e-07");
  // The setting outlives Finish.
  w.Double(2e-8);
  EXPECT_EQ(*w.Finish(), "2e-08");
}

TEST(JsonWriterTest, NonFiniteFailsLikeGo) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(),
       "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(),
       "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    JsonWriter w;
    w.BeginObject();
    w.DoubleMember("a", c.v);
    w.DoubleMember("b", std::nan(""));  // Only the first error is kept.
    w.EndObject();
    // A bad number does not stop the calls after it; the error surfaces only here.
    auto got = w.Finish();
    ASSERT_FALSE(got.ok());
    // Member "b" is NaN in each row, so the two infinity rows show that the first error wins.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// Omitted members must leave no stray comma: after "name", two are skipped and the text goes
// straight on with ,"limit":-3.
TEST(JsonWriterTest, RecordWithCommasAndOmitEmpty) {
  JsonWriter w;
  w.BeginObject();
  w.StringMember("name", "f1");
  w.OptString("desc", "");
  w.OptInt("retries", 0);
  w.OptInt("limit", -3);
  w.OptBool("off", false);
  w.OptBytes("key", "");
  // Omission goes by length, not content: the two bytes 00 ff are kept and encode to AP8=. The
  // length argument keeps the literal from ending at its NUL.
  w.OptBytes("salt", std::string("\x00\xff", 2));
  w.OptDouble("ratio", 0.0);
  w.OptUint("size", 7);
  w.Key("tags");
  w.BeginArray();
  w.String("a");
  // Closing an empty container must make a comma due again, or {} and [] would run together.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.Null();
  w.Raw(R"({"x":1})");
  w.EndArray();
  w.BoolMember("on", true);
  w.Key("bytes");
  w.Bytes("hello");
  w.EndObject();
  auto got = w.Finish();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got,
            R"({"name":"f1","limit":-3,"salt":"AP8=","size":7,)"
            R"("tags":["a",{},[],null,{"x":1}],"on":true,"bytes":"aGVsbG8="})");
}

// Writing parsed values: MarshalTest.GoForm in src/base/json.

TEST(IndentJsonTest, LikeGoIndent) {
  // The strings hold brackets, a comma, a colon and an escaped quote. Text inside quotes must be
  // copied untouched, and \" must not end the string.
  EXPECT_EQ(IndentJson(R"({"a":[1,{"b":"x:,{"},[],{}],"c":"q\"]"})", "  "),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x:,{\"\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": \"q\\\"]\"\n"
            "}");
  EXPECT_EQ(IndentJson("{}", "  "), "{}");
  EXPECT_EQ(IndentJson("5", "  "), "5");
}

}  // namespace
}  // namespace quorvane::base
