/*
 * Compares the encoders' output with literal text and values. Each test builds points in memory,
 * passes them to one function and checks the exact result; most are tables whose row labels
 * SCOPED_TRACE adds to a failure message. The points skip checking, so duplicate keys, NaN and
 * empty values reach the encoders as written. Tests share the builder helpers below but no state,
 * so they can run in any order.
 */
#include "src/destination/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/point/encode.h"
#include "src/point/kvs.h"

namespace quorvane::destination {
namespace {

using point::Field;
using point::Point;

// The is_tag flag is what separates this from an ordinary string field; key and value are stored
// the same way.
Field Tag(std::string key, std::string value) {
  Field f;
  f.key = std::move(key);
  f.val = point::Field_S{std::move(value)};
  f.is_tag = true;
  return f;
}

Field KV(std::string key, point::Value v) {
  return point::NewKV(std::move(key), std::move(v));
}

// A point exactly as given: no checker runs over it.
Point Make(std::string name, std::vector<Field> kvs, int64_t time) {
  point::PBPoint pb;
  pb.name = std::move(name);
  // List order and repeated keys are kept, which the last-wins and first-match cases below depend
  // on.
  pb.fields = std::move(kvs);
  pb.time = time;
  return Point(std::move(pb));
}

// The pair differs on purpose: a tagged point with a double, then an untagged one with an integer.
// Together they cover the empty "tags" object and the "i" suffix that line protocol puts on
// integers (used=7i).
std::vector<Point> TwoPoints() {
  return {Make("cpu", {Tag("host", "a"), KV("usage", 1.5)}, 10),
          Make("mem", {KV("used", int64_t{7})}, 20)};
}

TEST(EncodeTest, Bodies) {
  // Keys come in a fixed order, and the adjacent literals join into one line without a break.
  const std::string rec1 =
      R"({"measurement":"cpu","tags":{"host":"a"},"fields":{"usage":1.5},)"
      R"("timestamp":10,"category":"metric"})";
  const std::string rec2 =
      R"({"measurement":"mem","tags":{},"fields":{"used":7},)"
      R"("timestamp":20,"category":"metric"})";
  const std::vector<Point> two = TwoPoints();
  // The spans borrow from `two`, which must outlive the table. A JSON list puts "\n," between
  // records and "\n" before the bracket, yet an empty one is plain "[]". Encoding names match by
  // exact case, and an unknown one gives NDJSON, so "xml" and "JSON" expect the same body. Line
  // protocol has no newline after its last point, unlike NDJSON and text.
  struct Case {
    const char* label;
    std::span<const Point> points;
    const char* encoding;
    std::string body;
    const char* content_type;
  } cases[] = {
      {"json", two, "json", "[" + rec1 + "\n," + rec2 + "\n]",
       "application/json"},
      {"json empty", {}, "json", "[]", "application/json"},
      {"ndjson", two, "ndjson", rec1 + "\n" + rec2 + "\n",
       "application/x-ndjson"},
      {"ndjson empty", {}, "ndjson", "", "application/x-ndjson"},
      {"unknown name", two, "xml", rec1 + "\n" + rec2 + "\n",
       "application/x-ndjson"},
      {"case matters", two, "JSON", rec1 + "\n" + rec2 + "\n",
       "application/x-ndjson"},
      {"text", two, "text",
       R"({"usage":1.5})"
       "\n"
       R"({"used":7})"
       "\n",
       "text/plain"},
      {"line protocol", two, "line_protocol",
       "cpu,host=a usage=1.5 10\nmem used=7i 20", "application/line-protocol"},
      {"line protocol empty",
       {},
       "line_protocol",
       "",
       "application/line-protocol"},
      {"protobuf empty",
       {},
       "protobuf",
       "",
       "application/protobuf; proto=com.vendelor.Point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<EncodedBody> got = Encode(c.points, "metric", c.encoding);
    // Stops the test here, because the next lines read a value that a failed result does not have.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->content_type, c.content_type);
  }
}

// Checks the protobuf body by decoding it, so the test depends on the points and their order
// rather than on exact bytes.
TEST(EncodeTest, ProtobufIsOnePointsMessage) {
  const std::vector<Point> two = TwoPoints();
  base::Result<EncodedBody> got = Encode(two, "metric", "protobuf");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->content_type,
            "application/protobuf; proto=com.vendelor.Point");
  point::PBPoints decoded;
  ASSERT_TRUE(decoded.Unmarshal(got->body).ok());
  // Must come before the indexing below, which would read past the end of a shorter list.
  ASSERT_EQ(decoded.arr.size(), 2u);
  EXPECT_EQ(decoded.arr[0].name, "cpu");
  EXPECT_EQ(decoded.arr[1].name, "mem");
  EXPECT_EQ(decoded.arr[1].time, 20);
}

// One point carries the awkward values together. Repeated keys resolve to the last one for tags
// and fields alike: t becomes "2" and i becomes 4, not -3. Field keys come out sorted, whatever
// their order here.
TEST(EncodeTest, RecordValues) {
  const Point pt = Make(
      "m<&>",
      {Tag("t", "1"), Tag("t", "2"), KV("i", int64_t{-3}),
       KV("u", std::numeric_limits<uint64_t>::max()), KV("b", true),
       KV("s", std::string("<a&b>")), KV("d", point::Bytes{"\x01\x02\xff"}),
       KV("f", 1e21), KV("small", 1e-7), KV("i", int64_t{4}),
       KV("list",
          point::List{point::Value(int64_t{1}), point::Value(int64_t{2})}),
       KV("empty", point::Value())},
      -5);
  base::Result<EncodedBody> got = Encode({&pt, 1}, "logging", "ndjson");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->body,
            R"({"measurement":"m\u003c\u0026\u003e","tags":{"t":"2"},)"
            R"("fields":{"b":true,"d":"AQL/","f":1e+21,"i":4,"list":[1,2],)"
            R"("s":"\u003ca\u0026b\u003e","small":1e-7,)"
            R"("u":18446744073709551615},"timestamp":-5,"category":"logging"})"
            "\n");
  // The record holds the raw name "m<&>", so the escaping belongs to the JSON writing and not to
  // the record.
  const OutputRecord rec = Record(pt, "logging");
  EXPECT_EQ(rec.measurement, "m<&>");
  EXPECT_EQ(rec.tags.at("t"), "2");
  // Ten fields go in; the repeated i collapses into one and the empty value is dropped, which
  // leaves eight.
  EXPECT_EQ(rec.fields.size(), 8u);
  EXPECT_EQ(rec.timestamp, -5);
  EXPECT_EQ(rec.category, "logging");
}

// JSON has no NaN, so one bad point refuses the batch even though the first point is fine. The
// name "other" checks the same rule on the fallback encoding.
TEST(EncodeTest, NaNFailsTheWholeList) {
  const std::vector<Point> pts = {
      Make("ok", {KV("v", 1.0)}, 1),
      Make("bad", {KV("v", std::nan(""))}, 2),
  };
  for (const char* encoding : {"json", "ndjson", "other"}) {
    SCOPED_TRACE(encoding);
    base::Result<EncodedBody> got = Encode(pts, "metric", encoding);
    EXPECT_FALSE(got.ok());
  }
  base::Result<EncodedBody> text = Encode(pts, "metric", "text");
  ASSERT_TRUE(text.ok());
  // Text treats points one by one: the bad point leaves an empty line, so the line count still
  // equals the point count. The double 1.0 is written as 1.
  EXPECT_EQ(text->body, "{\"v\":1}\n\n");
}

// The first entry named "message", tag or field, decides. If it is not text, the result is the
// fields as JSON: {5, "late"} under one key gives {"message":"late"}, since the last duplicate
// wins there. That JSON leaves out tags, sorts keys and writes bytes as Base64; an infinite value
// makes it an empty string.
TEST(MessageTest, Cases) {
  struct Case {
    const char* label;
    Point pt;
    const char* want;
  } cases[] = {
      {"message field",
       Make("m", {KV("message", std::string("hi")), KV("x", 1.0)}, 0), "hi"},
      {"message tag", Make("m", {Tag("message", "from tag"), KV("x", 1.0)}, 0),
       "from tag"},
      {"first message not text",
       Make("m",
            {KV("message", int64_t{5}), KV("message", std::string("late"))}, 0),
       R"({"message":"late"})"},
      {"no message",
       Make("m", {Tag("h", "a"), KV("b", false), KV("a", 2.5)}, 0),
       R"({"a":2.5,"b":false})"},
      {"bytes message", Make("m", {KV("message", point::Bytes{"hi"})}, 0),
       R"({"message":"aGk="})"},
      {"infinite", Make("m", {KV("x", INFINITY)}, 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Message(c.pt), c.want);
  }
}

// The first entry with the name settles the lookup, so a tag "v" hides a numeric field "v" behind
// it. Bools and numeric strings do not count as numbers, and a miss is reported with value 0.
TEST(MetricValueTest, Cases) {
  struct Case {
    const char* label;
    Point pt;
    bool found;
    double value;
  } cases[] = {
      {"int", Make("m", {KV("v", int64_t{-2})}, 0), true, -2},
      {"uint", Make("m", {KV("v", uint64_t{3})}, 0), true, 3},
      {"double", Make("m", {KV("v", 0.25)}, 0), true, 0.25},
      {"bool", Make("m", {KV("v", true)}, 0), false, 0},
      {"string", Make("m", {KV("v", std::string("1"))}, 0), false, 0},
      {"missing", Make("m", {KV("w", 1.0)}, 0), false, 0},
      {"tag first", Make("m", {Tag("v", "1"), KV("v", 1.0)}, 0), false, 0},
      {"first field wins", Make("m", {KV("v", 1.0), KV("v", 2.0)}, 0), true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const MetricNumber got = MetricValue(c.pt, "v");
    EXPECT_EQ(got.found, c.found);
    EXPECT_EQ(got.value, c.value);
  }
}

// Names in the comma-separated list are trimmed and looked up among tags, not fields; tags with
// empty values are left out. Each row also expects the fixed "source" label, which replaces a tag
// of that name.
TEST(StreamKeyTest, Cases) {
  using Labels = std::map<std::string, std::string>;
  struct Case {
    const char* label;
    Point pt;
    const char* keys;
    Labels want;
  } cases[] = {
      {"empty value left out",
       Make("m", {Tag("host", "web1"), Tag("service", "")}, 0),
       "host,service,source_type",
       {{"host", "web1"}, {"source", "quorvane"}}},
      {"trimmed names",
       Make("m", {Tag("host", "a"), Tag("source_type", "syslog")}, 0),
       " host , source_type ",
       {{"host", "a"}, {"source", "quorvane"}, {"source_type", "syslog"}}},
      {"source replaced",
       Make("m", {Tag("source", "x")}, 0),
       "source",
       {{"source", "quorvane"}}},
      {"fields do not count",
       Make("m", {KV("host", std::string("a"))}, 0),
       "host",
       {{"source", "quorvane"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(StreamKey(c.pt, c.keys), c.want);
  }
}

// Times are nanoseconds since the epoch. Trailing zeros of the fraction are dropped, so
// 1'500'000'000 gives "01.5" and a whole second gives no fraction, while 123 ns needs all nine
// digits.
TEST(TimestampTest, UTCWithTrimmedFraction) {
  EXPECT_EQ(Timestamp(Make("m", {}, 0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Timestamp(Make("m", {}, 1'500'000'000)), "1970-01-01T00:00:01.5Z");
  EXPECT_EQ(Timestamp(Make("m", {}, 1'700'000'000'000'000'123)),
            "2023-11-14T22:13:20.000000123Z");
}

}  // namespace
}  // namespace quorvane::destination
