/*
 * Checks points from end to end: a line, a binary form or a set of parts goes in, and the key,
 * fields, printed text and errors that come out are compared with expected values. ParseOne
 * returns a point that still views the line's text, so the tests keep their lines in literals or
 * in strings that outlive the point. Tests that change a point do so step by step, so their checks
 * depend on the calls before them.
 */
#include "src/models/points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quorvane::models {
namespace {

// `line` must outlive the point (it refers to it).
Point ParseOne(std::string_view line) {
  ParsedPoints r = ParsePointsWithPrecision(line, Time::FromUnixNano(1), "n");
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.points.size(), 1u);
  return r.points.empty() ? Point() : r.points[0];
}

TEST(PointTest, NameTagsAndFields) {
  std::string line = R"(c\ pu\,x,h\ k=a\,b,z=1 s="q\"x",i=3i,u=[],f=2.5 10)";
  Point p = ParseOne(line);
  EXPECT_EQ(p.Name(), "c pu,x");
  ASSERT_EQ(p.Tags().size(), 2u);
  EXPECT_EQ(p.Tags()[0], (Tag{"h k", "a,b"}));
  EXPECT_EQ(p.Tags()[1], (Tag{"z", "1"}));
  EXPECT_TRUE(p.HasTag("h k"));
  EXPECT_FALSE(p.HasTag("h"));
  auto fields = p.Fields();
  ASSERT_TRUE(fields.ok()) << fields.error().message();
  const Fields& f = **fields;
  ASSERT_EQ(f.size(), 3u);  // the empty array is left out
  EXPECT_EQ(f.at("s"), FieldValue(std::string("q\"x")));
  EXPECT_EQ(f.at("i"), FieldValue(int64_t{3}));
  EXPECT_EQ(f.at("f"), FieldValue(2.5));
  EXPECT_EQ(p.String(), line);
}

// The parser refuses unreadable arrays, so these fields texts come from
// elsewhere (a binary form, say).
TEST(PointTest, FieldsErrors) {
  struct Case {
    const char* fields;
    std::string error;
  } cases[] = {
      {"a=[1i,x]",
       R"(unable to unmarshal field a: unable to parse integer array value "[1i,x]": element "x" lacks the "i" suffix)"},
      {R"(a="!!!!"b)",
       "unable to unmarshal binary field a: base64: illegal base64 data at "
       "input byte 0, b64 string: !!!!"},
      {R"(a=["!!!!"b])",
       "unable to unmarshal binary array field a: illegal base64 data at "
       "input byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // Building the point directly lets malformed text reach Fields, which reports it; the key is a
    // literal, so it needs no owner.
    Point p = Point::FromParsed("m", nullptr, c.fields, {}, Time());
    EXPECT_EQ(p.Fields().error().message(), c.error);
  }
}

TEST(PointTest, StringForms) {
  Point p = ParseOne("cpu v=1 0");
  EXPECT_EQ(p.String(), "cpu v=1 0");
  EXPECT_EQ(p.StringSize(), p.String().size());
  // The zero time differs from Unix time 0: the parsed 0 was printed above, while the zero time
  // leaves out the timestamp and its space.
  p.SetTime(Time());
  EXPECT_EQ(p.String(), "cpu v=1");
  EXPECT_EQ(p.StringSize(), 7u);
  EXPECT_EQ(p.PrecisionString("s"), "cpu v=1");

  p.SetTime(Time::FromUnixNano(1999));
  EXPECT_EQ(p.PrecisionString("s"), "cpu v=1 0");
  // The division truncates towards zero: -1500000 / 1000000 gives -1, not -2. Rounding the same
  // time to 1 ms also lands on -1000000, since a half goes to the later multiple, as 1500 ns goes
  // to 2000 below.
  p.SetTime(Time::FromUnixNano(-1500000));
  EXPECT_EQ(p.PrecisionString("ms"), "cpu v=1 -1");
  EXPECT_EQ(p.StringSize(), p.String().size());
  EXPECT_EQ(p.RoundedString(std::chrono::milliseconds(1)), "cpu v=1 -1000000");
  p.SetTime(Time::FromUnixNano(1500));
  p.Round(std::chrono::microseconds(1));
  EXPECT_EQ(p.UnixNano(), 2000);
}

TEST(PointTest, NewPointChecks) {
  Fields ok{{"v", FieldValue(1.0)}};
  struct Case {
    const char* label;
    Fields fields;
    Time time;
    std::string error;
  } cases[] = {
      {"no fields", {}, Time(), "point without fields is unsupported"},
      {"empty name",
       {{"", FieldValue(int64_t{1})}},
       Time(),
       "all fields must have non-empty names"},
      {"infinite",
       {{"x", FieldValue(std::numeric_limits<double>::infinity())}},
       Time(),
       "+/-Inf is an unsupported value for field x"},
      {"NaN float32",
       {{"y", FieldValue(std::nanf(""))}},
       Time(),
       "NaN is an unsupported value for field y"},
      {"year 2300", ok, Time::FromUnixNano(INT64_MAX),
       "time outside range -9223372036854775806 - 9223372036854775806"},
      {"too long",
       {{std::string(65532, 'f'), FieldValue(true)}},
       Time(),
       "max key length exceeded: 65537 > 65535"},
  };
  // Two cases sit just past a limit: INT64_MAX is one above the largest accepted time, and the key
  // "m" (1) plus 4 plus a field key of 65532 makes 65537, over kMaxKeyLength.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = NewPoint("m", {}, c.fields, c.time);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
  auto zero = NewPoint("m", {}, ok, Time());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero->String(), "m v=1");
}

TEST(PointTest, NewPointEscapesNameOnce) {
  // The tags are out of order and one has no value: NewPoint keeps the given order, so b stands
  // before a, and e is left out of the key.
  Tags tags{{"b", "2"}, {"a", "x y"}, {"e", ""}};
  auto p1 = NewPoint("a b", tags, {{"v", FieldValue(int64_t{1})}},
                     Time::FromUnixNano(5));
  auto p2 = NewPoint("a\\ b", tags, {{"v", FieldValue(int64_t{1})}},
                     Time::FromUnixNano(5));
  ASSERT_TRUE(p1.ok());
  ASSERT_TRUE(p2.ok());
  EXPECT_EQ(p1->Key(), "a\\ b,b=2,a=x\\ y");
  EXPECT_EQ(p2->Key(), p1->Key());
  EXPECT_EQ(p1->String(), "a\\ b,b=2,a=x\\ y v=1i 5");
  // Copies share the owned text and stay valid after the original is gone.
  Point copy = *p1;
  p1 = NewPoint("other", {}, {{"v", FieldValue(true)}}, Time());
  EXPECT_EQ(copy.Name(), "a b");
}

TEST(PointTest, ChangingNameAndTags) {
  Point p = ParseOne("cpu,b=2 v=1");
  p.AddTag("a", "1");
  EXPECT_EQ(p.Key(), "cpu,a=1,b=2");
  // AddTag does not replace the existing a; the new pair is sorted behind the older one, giving
  // a=1 before a=0.
  p.AddTag("a", "0");
  EXPECT_EQ(p.Tags().size(), 3u);
  EXPECT_EQ(p.Key(), "cpu,a=1,a=0,b=2");
  p.SetTags({{"z", "9"}, {"y", "8"}});
  EXPECT_EQ(p.Key(), "cpu,z=9,y=8");
  p.SetName("mem x");
  EXPECT_EQ(p.Key(), "mem\\ x,z=9,y=8");
  EXPECT_EQ(p.Name(), "mem x");
  std::vector<std::string> seen;
  p.ForEachTag([&](std::string_view k, std::string_view v) {
    seen.push_back(std::string(k) + "=" + std::string(v));
    return false;
  });
  EXPECT_EQ(seen, std::vector<std::string>{"z=9"});
}

TEST(PointTest, BinaryForm) {
  std::string line = "cpu,a=1 v=1i,w=\"x\" 123";
  Point p = ParseOne(line);
  auto bin = p.MarshalBinary();
  ASSERT_TRUE(bin.ok());
  Point q;
  ASSERT_TRUE(q.UnmarshalBinary(*bin).ok());
  EXPECT_EQ(q.Key(), p.Key());
  EXPECT_EQ(q.FieldsText(), p.FieldsText());
  EXPECT_TRUE(q.Time() == p.Time());

  Point r;
  EXPECT_EQ(r.UnmarshalBinary("abc").message(), "short buffer");
  // The length prefix claims 9 key bytes but 3 follow. The size 7 is passed because the text
  // starts with NUL bytes, and the literal is split because the c of cpu would otherwise be read
  // as another hex digit.
  EXPECT_EQ(r.UnmarshalBinary(std::string("\0\0\0\x09"
                                          "cpu",
                                          7))
                .message(),
            "short buffer");
  EXPECT_EQ(r.MarshalBinary().error().message(),
            "point without fields is unsupported");
}

TEST(PointTest, Split) {
  Point p = ParseOne("cpu a=1i,b=2i,c=3i 1000");
  // One field makes "cpu a=1i 1000", 13 bytes; a second adds 5, so 18 is over 15 but fits in 20,
  // and all three need 23. Hence 3, 2 and 1 points for sizes 15, 20 and 100.
  std::vector<Point> parts = p.Split(15);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].String(), "cpu a=1i 1000");
  EXPECT_EQ(parts[1].String(), "cpu b=2i 1000");
  EXPECT_EQ(parts[2].String(), "cpu c=3i 1000");
  EXPECT_EQ(p.Split(20).size(), 2u);
  EXPECT_EQ(p.Split(100).size(), 1u);
  p.SetTime(Time());
  EXPECT_EQ(p.Split(1).size(), 1u);
}

TEST(PointTest, HashIDIsFnv1a) {
  Point p = ParseOne("cpu v=1");
  uint64_t h = 0xcbf29ce484222325ULL;
  // Recomputes the hash by hand; FNV-1a needs the XOR before the multiplication, and swapping them
  // gives another hash.
  for (char c : std::string("cpu")) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  EXPECT_EQ(p.HashID(), h);
}

}  // namespace
}  // namespace quorvane::models
