/*
 * Checks the conversions between points and line protocol in both directions, then the bridge that
 * turns a payload into checked points. The output cases start from a record wrapped directly, so
 * the list reaches the conversion exactly as the test wrote it. The bridge cases parse text under
 * default or leased settings and look at error text, times, tags and warnings. Error wording is
 * compared literally, so changing a message in the library means changing it here too.
 */
#include "src/point/lp.h"

#include <gtest/gtest.h>

#include <chrono>

#include "src/base/clock.h"
#include "src/models/points.h"

namespace quorvane::point {
namespace {

int64_t NowNs() { return base::UnixNanos(std::chrono::system_clock::now()); }

// Skips `NewPoint`, so no check, extra tag or clock touches the record: a list without fields
// stays that way and `time` is kept as given.
Point RawPoint(std::string name, KVs kvs, int64_t time) {
  PBPoint rec;
  rec.name = std::move(name);
  rec.fields = std::move(kvs);
  rec.time = time;
  return Point(std::move(rec));
}

TEST(LPTest, PrecisionNames) {
  const char* want[] = {"n", "u", "ms", "s", "m", "h", "d", "w", "unknown"};
  // Values 0 to 7 tie the numeric order of the enumerators to the names; 8 and -1 lie outside the
  // named units and must both fall through to "unknown".
  for (int i = 0; i <= 8; ++i) {
    EXPECT_EQ(String(static_cast<Precision>(i)), want[i]);
  }
  EXPECT_EQ(String(static_cast<Precision>(-1)), "unknown");
}

TEST(LPTest, LineProtoAndSize) {
  KVs kvs;
  AddTag(kvs, "z", "1");
  Add(kvs, "f", Value(1.5));
  AddTag(kvs, "a", "x y");
  Add(kvs, "i", Value(int64_t{-2}));
  Add(kvs, "arr", Value(std::vector<int64_t>{1, 2}));
  Point pt = RawPoint("cpu", std::move(kvs), 3'000'000'000);
  const std::string line = LineProto(pt);
  // Tags and fields are each ordered by key, not by insertion: f, i, arr were added in that order
  // but come out as arr, f, i. The space in the tag value is escaped, and integers carry an "i"
  // while 1.5 does not.
  EXPECT_EQ(line, "cpu,a=x\\ y,z=1 arr=[1i,2i],f=1.5,i=-2i 3000000000");
  EXPECT_EQ(LPSize(pt), line.size());
  EXPECT_EQ(LineProto(pt, Precision::kSecond),
            "cpu,a=x\\ y,z=1 arr=[1i,2i],f=1.5,i=-2i 3");

  auto tags = InfluxTags(pt);
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0].key, "a");
  EXPECT_EQ(tags[1].key, "z");

  // Tags only: no line.
  KVs only_tags;
  AddTag(only_tags, "t", "v");
  Point bad = RawPoint("m", only_tags, 1);
  EXPECT_EQ(LineProto(bad), "");
  EXPECT_EQ(LPSize(bad), 0u);
  EXPECT_EQ(LPPoint(bad).error().message(),
            "point without fields is unsupported");
  // The death test runs the call in a child process, so the abort does not end this test program.
  EXPECT_DEATH(MustLPPoint(bad), "point without fields is unsupported");
}

TEST(LPTest, FromModelsLPPutsFieldsBeforeTags) {
  auto parsed = models::ParsePointsWithPrecision(
      "m,host=a b=true,a=1i 5", models::Time::FromUnixNano(0), "ns");
  ASSERT_TRUE(parsed.error.ok());
  auto pt = FromModelsLP(parsed.points[0]);
  ASSERT_TRUE(pt.ok());
  ASSERT_EQ(pt->KVs().size(), 3u);
  // The line has b before a, but the object's field map yields a first. The tag comes last because
  // tags are set after the fields.
  EXPECT_EQ(pt->KVs()[0].key, "a");
  EXPECT_EQ(pt->KVs()[1].key, "b");
  EXPECT_EQ(pt->KVs()[2].key, "host");
  EXPECT_EQ(pt->UnixNano(), 5);
}

TEST(LPTest, FromPBKeepsRecordWarnings) {
  PBPoint rec;
  rec.name = "";  // the checker would name it and warn
  rec.fields.push_back(NewKV("f", Value(int64_t{1})));
  rec.time = 9;
  rec.warns.push_back(Warn{"mine", "kept"});
  Point pt = FromPB(std::move(rec));
  EXPECT_TRUE(pt.HasFlag(kFlagProtobuf));
  // One warning, not two: the record's list replaces what the check produced instead of being
  // added to it.
  ASSERT_EQ(pt.Warns().size(), 1u);
  EXPECT_EQ(pt.Warns()[0].type, "mine");
  EXPECT_EQ(pt.UnixNano(), 9);
}

TEST(LPTest, BridgeRefusesAPayloadWithABadLine) {
  const std::string payload = "m f=1i 1\nm f=\nm g=2i 2";
  auto r = ParseLPPoints(payload);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidLineProtocol));
  const std::string& text = r.error().message();
  // `rfind` with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(text.rfind("invalid lineprotocol: unable to parse 'm f='", 0), 0u)
      << text;
  // The good lines on both sides of the bad one are counted, yet no points are returned for them.
  EXPECT_NE(text.find("with 2 point parse ok, 1 points failed. Origin data: "
                      "\"m f=1i 1\\nm f=\\nm g=2i 2\""),
            std::string::npos)
      << text;
  // More than one ": " in it: the short form is the error itself.
  EXPECT_EQ(SimplifyLPError(r.error()).message(), text);
}

TEST(LPTest, BridgeCapsTheQuotedPayload) {
  std::string payload = "bad line without fields";
  payload += "\n" + std::string(1 << 20, 'x');
  auto r = ParseLPPoints(payload);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidLineProtocol));
  EXPECT_LT(r.error().message().size(), 8u * 1024);
  // The stated size is that of the whole payload, not of the excerpt: 23 bytes of text, 1 newline
  // and 1048576 filler bytes make 1048600.
  EXPECT_NE(r.error().message().find("(1048600 bytes)"), std::string::npos);
}

TEST(LPTest, BridgeRefusesUndecodableFieldValues) {
  // The grammar passes, but the array mixes kinds: this line would be lost
  // without a word, so the payload is refused like a grammar failure.
  auto r = ParseLPPoints("m a=[1i,\"x\"] 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), ErrInvalidLineProtocol));
}

TEST(LPTest, BridgeTimesExtraTagsAndWarnings) {
  const int64_t before = NowNs();
  auto r = ParseLPPoints("m f=1i\nm f=2i 7");
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_GE((*r)[0].UnixNano(), before);  // default settings: now
  EXPECT_EQ((*r)[1].UnixNano(), 7);

  // For the bridge a zero timestamp means "not set", so the line gets the current time; `NewPoint`
  // would keep the zero.
  auto cfg = GetCfg({WithTimestamp(0)});
  r = ParseLPPoints("m f=1i", cfg.get());
  ASSERT_TRUE(r.ok());
  EXPECT_GE((*r)[0].UnixNano(), before);

  cfg = GetCfg({WithTimestamp(42)});
  // The line already has a host, so this extra tag must lose to "given"; the next one holds an
  // integer and is still added, giving four KVs with the two fields.
  cfg->extra_tags.push_back(NewKV("host", Value("h1"), {WithKVTagSet(true)}));
  cfg->extra_tags.push_back(NewKV("n", Value(int64_t{1})));
  cfg->key_sorted = true;
  r = ParseLPPoints("m,host=given z=1i,b=2i", cfg.get());
  ASSERT_TRUE(r.ok());
  const Point& pt = (*r)[0];
  EXPECT_EQ(pt.UnixNano(), 42);
  EXPECT_EQ(pt.GetTag("host"), "given");
  EXPECT_TRUE(pt.KVs().size() == 4u);
  // Sorted by key: b, host, n, z.
  EXPECT_EQ(pt.KVs()[0].key, "b");
  EXPECT_EQ(pt.KVs()[3].key, "z");

  // Each line carries its own warnings.
  auto small = GetCfg();
  // Both four-byte keys are one over the limit and earn one warning each. Warnings carried over
  // from the first line would make the second count 3 instead of 2.
  small->max_field_key_len = 3;
  r = ParseLPPoints("m abcd=1i\nm abcd=1i,wxyz=2i", small.get());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].Warns().size(), 1u);
  EXPECT_EQ((*r)[1].Warns().size(), 2u);
}

TEST(LPTest, SimplifyLPError) {
  EXPECT_EQ(SimplifyLPError(base::Error::New("a: b c")).message(),
            "lineproto parse error: b c");
  // Without a ": " the text does not split in two, so the error comes back as it is and still
  // matches its sentinel.
  EXPECT_EQ(SimplifyLPError(ErrEmptyData).message(), "empty data");
  EXPECT_TRUE(base::Is(SimplifyLPError(ErrEmptyData), ErrEmptyData));
  EXPECT_EQ(ParseLPPoints("").error().message(), "empty data");
}

}  // namespace
}  // namespace quorvane::point
