/*
 * Tests Decode from raw batch data to finished points, for each format it accepts and for the
 * errors it words. MakeBatch builds a batch with a fixed receipt time and MustDecode runs it, so
 * that most tests only compare names, times, tags and fields. The record tests cover both ways of
 * reading JSON, straight from the text and through the tree, and hold them to the same result. The
 * others probe the limits on records, line length and nesting at their edges.
 */
#include "src/pipeline/decode.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/point/encode.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/testing/fake_clock.h"

namespace quorvane::pipeline {
namespace {

using point::Point;

// Nanoseconds with non-zero low digits, so a time cut to micro- or milliseconds on the way would
// not compare equal.
constexpr int64_t kReceived = 1700000000123456789;

// Sets a receipt time, so Decode does not turn to the clock; a test that wants the clock's time
// must reset received_at to 0.
model::Batch MakeBatch(std::string format, std::string data,
                       std::map<std::string, std::string> tags = {}) {
  model::Batch b;
  b.format = std::move(format);
  b.data = std::move(data);
  b.tags = std::move(tags);
  b.received_at = kReceived;
  return b;
}

// A failed decode is reported here without stopping the test and comes back as no points, so
// callers assert the size before they index.
std::vector<Point> MustDecode(const model::Batch& batch,
                              std::string_view measurement = "m") {
  base::Result<std::vector<Point>> pts = Decode(measurement, batch);
  EXPECT_TRUE(pts.ok()) << pts.error().message();
  return pts.ok() ? std::move(pts).value() : std::vector<Point>();
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The first record has no "message", so the direct reader gives up the batch at once and all three
// records are read through the tree.
TEST(DecodeTest, JsonArrayOfRecords) {
  std::vector<Point> pts = MustDecode(
      MakeBatch("json", R"([{"a":1},{"a":2.5,"b":null},"x"])"), "nginx");
  ASSERT_EQ(pts.size(), 3u);
  for (const Point& pt : pts) {
    EXPECT_EQ(pt.Name(), "nginx");
    EXPECT_EQ(pt.UnixNano(), kReceived);
  }
  EXPECT_EQ(pts[0].GetI("a"), 1);
  EXPECT_EQ(pts[0].GetS("message"), R"({"a":1})");
  EXPECT_EQ(pts[1].GetF("a"), 2.5);
  // The message is the text of the whole record, so it still shows the null member that gets no
  // field of its own.
  EXPECT_EQ(pts[1].GetS("message"), R"({"a":2.5,"b":null})");
  EXPECT_FALSE(point::Has(pts[1].KVs(), "b"));
  EXPECT_EQ(pts[2].GetS("message"), "x");
  EXPECT_EQ(pts[2].KVs().size(), 1u);
}

// Each case is one record standing alone as the whole JSON value, with no array around it, and
// must yield exactly one point.
TEST(DecodeTest, RecordValues) {
  struct Case {
    const char* label;
    const char* data;
    const char* key;
    point::Value want;
    const char* message;  // the whole record's text, or the member's
  };
  // Only text that is a decimal integer becomes an int: 1.0 and 1E2 are floats, and the message
  // repeats them as written. 18446744073709551615 is above int64 and has no exact double; the
  // nearest is 18446744073709551616, so it reads the same as the case before it. Objects are
  // written with sorted keys, which is why "a" comes before "z" in the nested text although the
  // input has "z" first.
  const Case cases[] = {
      {"fraction kept as written", R"({"a":1.0})", "a", point::Value(1.0),
       R"({"a":1.0})"},
      {"exponent", R"({"a":1E2})", "a", point::Value(100.0), R"({"a":1E2})"},
      {"negative integer", R"({"a":-5})", "a", point::Value(int64_t{-5}),
       R"({"a":-5})"},
      {"beyond int64", R"({"a":18446744073709551616})", "a",
       point::Value(18446744073709551616.0), R"({"a":18446744073709551616})"},
      {"largest uint64", R"({"a":18446744073709551615})", "a",
       point::Value(18446744073709551615.0), R"({"a":18446744073709551615})"},
      {"nested object as text", R"({"o":{"z":[1,2.50],"a":"<&>"}})", "o",
       point::Value(R"({"a":"\u003c\u0026\u003e","z":[1,2.50]})"),
       R"({"o":{"a":"\u003c\u0026\u003e","z":[1,2.50]}})"},
      {"list as text", R"({"l":[true,null,"s"]})", "l",
       point::Value(R"([true,null,"s"])"), R"({"l":[true,null,"s"]})"},
      {"bool", R"({"ok":false})", "ok", point::Value(false), R"({"ok":false})"},
      {"own message kept", R"({"message":"hi","n":3})", "message",
       point::Value("hi"), "hi"},
      {"null message replaced", R"({"message":null,"n":3})", "n",
       point::Value(int64_t{3}), R"({"message":null,"n":3})"},
      {"one object record", R"( {"a":"b"} )", "a", point::Value("b"),
       R"({"a":"b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Point> pts = MustDecode(MakeBatch("json", c.data));
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].Get(c.key), c.want);
    EXPECT_EQ(pts[0].GetS("message"), c.message);
  }
}

// Objects of scalars are read straight from the text; a batch holding one
// record that reader leaves alone (here a \u escape) is read whole through
// the tree. Both must give the same points, fields in the same order.
TEST(DecodeTest, FlatRecordsReadAsTheTreeReadsThem) {
  // The second record repeats two keys and the last of each must win: "a" is 3 and the message is
  // "last". The sixth has a "host" member that the batch tag below replaces. From the tenth on,
  // records lack a usable message, hold nested values or are no objects, so the tree reads them in
  // either batch.
  const std::vector<std::string> records = {
      R"({"message":"hi","n":3,"f":2.5,"ok":true,"no":false,"z":null})",
      R"({"b":1,"a":2,"message":"first","a":3,"message":"last"})",
      R"({"message":"tab\t \"q\" \/ \\ é","u":18446744073709551615})",
      R"({"message":"m","low":-9223372036854775808,"e":1E2,"frac":1.0})",
      R"({"message":"m","nz":-0,"zf":0.0,"ze":0e3})",
      R"({"message":5,"host":"record's own","x":"y"})",
      R"({"message":"m","small":-1e-7,"huge":1.7976931348623157e308})",
      R"({"ä":"x","a":"y","message":"m","Z":1,"":"empty key"})",
      R"({"message":"m","big":18446744073709551616})",
      R"({"n":1})",
      R"({"message":null,"n":1})",
      R"({"message":"m","o":{"b":1,"a":[1,"<"]}})",
      R"("a string record")",
      R"({})",
  };
  const std::map<std::string, std::string> tags = {{"host", "h"}};
  // Closes the array after one more record, whose escape sends the whole batch to the tree. That
  // record adds a point of its own at the end.
  const std::string slow_tail = R"(,{"message":"\u0041"}])";
  // Decodes fast_data in the given format and slow_data as "json", then compares them point by
  // point.
  auto same = [&](const std::string& fast_data, std::string_view format,
                  const std::string& slow_data) {
    const std::vector<Point> want =
        MustDecode(MakeBatch("json", slow_data, tags));
    const std::vector<Point> got =
        MustDecode(MakeBatch(std::string(format), fast_data, tags));
    // The slow batch has one point more, from the tail record; the loop runs over the fast points
    // and so leaves it out.
    ASSERT_EQ(got.size() + 1, want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const auto [equal, why] = got[i].EqualWithReason(&want[i]);
      EXPECT_TRUE(equal) << why;
      ASSERT_EQ(got[i].KVs().size(), want[i].KVs().size());
      for (size_t k = 0; k < got[i].KVs().size(); ++k) {
        // Taking the key from the same index on both sides makes a different field order fail,
        // even where the values agree.
        const std::string& key = want[i].KVs()[k].key;
        EXPECT_EQ(got[i].KVs()[k].key, key);
        EXPECT_EQ(got[i].Get(key), want[i].Get(key)) << key;
      }
    }
  };
  std::string all;
  // Each record is tried as a one-element array, as a bare value between spaces and as an NDJSON
  // line, which enter the direct reader by different paths.
  for (const std::string& r : records) {
    SCOPED_TRACE(r);
    same("[" + r + "]", "json", "[" + r + slow_tail);
    same(" " + r + " ", "json", "[" + r + slow_tail);
    same(r + "\n", "ndjson", "[" + r + slow_tail);
    all += (all.empty() ? "" : ",") + r;
  }
  // Several records in one array: first only objects of scalars with a
  // message, then all of them.
  std::string flat;
  for (size_t i = 0; i < 8; ++i) flat += (i > 0 ? "," : "") + records[i];
  same("[" + flat + "]", "json", "[" + flat + slow_tail);
  same("[" + all + "]", "json", "[" + all + slow_tail);
}

TEST(DecodeTest, BatchTagsReplaceRecordMembers) {
  std::vector<Point> pts =
      MustDecode(MakeBatch("ndjson", "{\"host\":\"a\",\"n\":1}\n\"line\"\n",
                           {{"host", "h1"}, {"source_type", "http"}}));
  ASSERT_EQ(pts.size(), 2u);
  for (const Point& pt : pts) {
    EXPECT_EQ(pt.GetTag("host"), "h1");
    EXPECT_EQ(pt.GetTag("source_type"), "http");
  }
  // Replaced in place: no field "host" is left.
  EXPECT_EQ(point::FieldCount(pts[0].KVs()), 2u);  // n, message
  // The message is built before the batch tags are set, so it keeps the record's own host "a"
  // while the point's tag says "h1".
  EXPECT_EQ(pts[0].GetS("message"), R"({"host":"a","n":1})");
}

TEST(DecodeTest, Refusals) {
  // One level more than the 1000 that are allowed.
  std::string deep = Repeat("[", 1001) + Repeat("]", 1001);
  struct Case {
    const char* label;
    std::string format;
    std::string data;
    std::string want;  // the whole text, or a prefix ending in '*'
  };
  // The wanted text must not be empty, since its last character is read below; a lone '*' accepts
  // whatever text the failure has. The protobuf case announces a field of 5 bytes and supplies 2.
  // Its literal is split because a hex escape would otherwise take the letters "ab" as further
  // digits. Both limit cases hold 10001 records, one too many.
  const Case cases[] = {
      {"unknown format", "csv", "a,b", "不支持的解码器 csv"},
      {"two json values", "json", R"({"a":1} {"a":2})",
       "JSON 记录后包含额外数据；多条记录请使用数组或 NDJSON"},
      {"trailing text on a line", "ndjson", "{\"a\":1}\n{\"a\":2} x\n",
       "JSON 记录后包含额外数据；多条记录请使用数组或 NDJSON"},
      {"number record", "json", "[1]", "JSON 记录必须是对象或字符串"},
      {"array in the array", "json", "[[1]]", "JSON 记录必须是对象或字符串"},
      {"bool record", "json", "true", "JSON 记录必须是对象或字符串"},
      {"null line", "ndjson", "null", "JSON 记录必须是对象或字符串"},
      {"number beyond float64", "json", R"({"a":1e400})", "*"},
      {"too deep", "json", deep,
       "json: invalid character '[' exceeded max depth"},
      {"empty json", "json", "", "json: *"},
      {"null point", "points", R"([{"measurement":"m","fields":{"a":1}},null])",
       "数据点不能为空"},
      {"bad protobuf", "protobuf",
       std::string("\x0a\x05"
                   "ab"),
       "*"},
      {"too many json records", "json",
       "[" + Repeat("\"x\",", 10000) + "\"x\"]", "单批记录超过 10000"},
      {"too many lines", "text", Repeat("x\n", 10001), "单批记录超过 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::vector<Point>> got =
        Decode("m", MakeBatch(c.format, c.data));
    ASSERT_FALSE(got.ok());
    // The '*' itself is left out of the comparison: "json: *" compares the first 6 characters.
    if (c.want.back() == '*') {
      EXPECT_EQ(got.error().message().substr(0, c.want.size() - 1),
                c.want.substr(0, c.want.size() - 1))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(DecodeTest, LinesAndRecordLimits) {
  // 10000 records with blank lines between them are within the limit.
  std::vector<Point> pts =
      MustDecode(MakeBatch("text", Repeat("x\n \t\n\n", 10000)));
  // Blank lines are skipped before they are counted, and the count refuses a record only when
  // 10000 points are already there, so the last one still fits.
  EXPECT_EQ(pts.size(), 10000u);

  // Carriage returns before line feeds are dropped; text keeps the rest.
  pts = MustDecode(MakeBatch("", "a b\r\n\r\n  c\r"));
  // The middle line is blank once its carriage return is gone. The last line has no line feed but
  // loses its carriage return all the same, and its leading spaces stay.
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].GetS("message"), "a b");
  EXPECT_EQ(pts[1].GetS("message"), "  c");

  // A line with its line end fills 1 MiB at most.
  const std::string fits(kMaxLineBytes - 1, 'y');
  pts = MustDecode(MakeBatch("text", fits + "\nz"));
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].GetS("message")->size(), fits.size());
  // With the extra character the text alone fills kMaxLineBytes, and its line feed is one byte too
  // many.
  EXPECT_EQ(Decode("m", MakeBatch("text", fits + "y\n")).error().message(),
            "bufio.Scanner: token too long");
  // A last line without a line feed is measured as if it had one, so the same text fails here too.
  EXPECT_EQ(Decode("m", MakeBatch("text", fits + "y")).error().message(),
            "bufio.Scanner: token too long");

  // Empty data: no points for the line formats.
  for (const char* format : {"text", "ndjson", ""}) {
    SCOPED_TRACE(format);
    EXPECT_TRUE(MustDecode(MakeBatch(format, "")).empty());
  }
  model::Batch absent = MakeBatch("ndjson", "");
  // A batch without data is read as empty text, not as an error.
  absent.data.reset();
  EXPECT_TRUE(MustDecode(absent).empty());
}

TEST(DecodeTest, TimesAndNames) {
  testing::FakeClock clock;
  model::Batch batch = MakeBatch("text", "a\n");
  // Zero means the batch has no receipt time, which makes Decode ask the clock it was given.
  batch.received_at = 0;
  // Calls Decode directly, as MustDecode has no way to pass the fake clock.
  base::Result<std::vector<Point>> pts = Decode("", batch, clock);
  ASSERT_TRUE(pts.ok());
  ASSERT_EQ(pts->size(), 1u);
  EXPECT_EQ((*pts)[0].Name(), "quorvane");
  EXPECT_EQ((*pts)[0].UnixNano(), base::UnixNanos(clock.WallNow()));

  // Point formats keep their own names and times and take the batch tags.
  std::vector<Point> in;
  in.push_back(point::NewPoint("cpu", {point::NewKV("v", int64_t{1})},
                               {point::WithTimestamp(111)}));
  in.push_back(point::NewPoint("mem", {point::NewKV("v", int64_t{2})},
                               {point::WithTimestamp(222)}));
  auto enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  base::Result<std::vector<std::string>> body = enc->Encode(in);
  ASSERT_TRUE(body.ok());
  // Both points must be in one message, because only the first body is decoded below.
  ASSERT_EQ(body->size(), 1u);
  // The measurement is passed to show that it does not rename points that bring their own name.
  std::vector<Point> out = MustDecode(
      MakeBatch("protobuf", (*body)[0], {{"env", "prod"}}), "ignored");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name(), "cpu");
  EXPECT_EQ(out[0].UnixNano(), 111);
  EXPECT_EQ(out[1].Name(), "mem");
  EXPECT_EQ(out[1].UnixNano(), 222);
  EXPECT_EQ(out[1].GetTag("env"), "prod");

  out = MustDecode(MakeBatch(
      "points",
      R"([{"measurement":"disk","tags":{"env":"dev"},"fields":{"u":5},"time":333}])",
      {{"env", "prod"}}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Name(), "disk");
  EXPECT_EQ(out[0].UnixNano(), 333);
  // The point arrives with env "dev"; the batch tag has the same key and takes its place.
  EXPECT_EQ(out[0].GetTag("env"), "prod");
}

}  // namespace
}  // namespace quorvane::pipeline
