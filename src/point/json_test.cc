/*
 * Checks the point JSON code from the outside: the exact text of both written forms, what each
 * reader accepts or refuses, and what the caller's objects hold after a failure. Writing tests
 * build a record by hand and compare the whole output; reading tests pass literal documents and
 * look at the resulting flag, name and values. A document can enter as text through UnmarshalJSON,
 * as a parsed tree through ParseJSONText and PointFromJSON, or as an array through
 * UnmarshalJSONPoints, and the later tests hold these paths to the same results and errors. The
 * protobuf flag links the two halves: it selects the form written, and after a read it tells which
 * reader took the document.
 */
#include "src/point/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "src/point/decode.h"
#include "src/point/memory_bound_testing.h"
#include "src/point/option.h"
#include "src/testing/nested_json.h"

namespace quorvane::point {
namespace {

// A point built without the checker: the exact list given.
Point RawPoint(std::string name, KVs kvs, int64_t time, bool pb = false) {
  // Fills the record directly, so the order of `kvs`, empty keys and unnamed enum numbers reach
  // the writer as given. Expected texts in the tests depend on that.
  PBPoint rec;
  rec.name = std::move(name);
  rec.fields = std::move(kvs);
  rec.time = time;
  Point pt(std::move(rec));
  // MarshalJSON picks its form from this flag alone, so the same list can be written both ways.
  if (pb) pt.SetFlag(kFlagProtobuf);
  return pt;
}

// One tag and one integer field, tag first. The protobuf-JSON form keeps this list order and marks
// the tag, while the plain form splits the two into "tags" and "fields".
KVs HostAndN() {
  KVs kvs;
  AddTag(kvs, "host", "a");
  Add(kvs, "n", Value(int64_t{5}));
  return kvs;
}

TEST(JsonTest, PlainAndProtobufFormsAreExact) {
  Point plain = RawPoint("cpu", HostAndN(), 1);
  auto text = MarshalJSON(plain);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(
      *text,
      R"({"measurement":"cpu","tags":{"host":"a"},"fields":{"n":5},"time":1})");

  Point pb = RawPoint("cpu", HostAndN(), 1, /*pb=*/true);
  text = MarshalJSON(pb);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // Both int64 values, `n` and the time, are quoted here but bare in the plain form. "is_tag" is
  // missing on `n` because false is a zero value.
  EXPECT_EQ(
      *text,
      R"({"name":"cpu","fields":[{"key":"host","s":"a","is_tag":true},{"key":"n","i":"5"}],"time":"1"})");
}

TEST(JsonTest, PBJsonIgnoresTheFlagAndIndentsOnRequest) {
  Point plain = RawPoint("cpu", HostAndN(), 1);
  auto compact = PBJson(plain);
  ASSERT_TRUE(compact.ok()) << compact.error().message();
  // The left side comes from an unflagged point and the right from a flagged one with the same
  // record, so equality shows that PBJson does not look at the flag.
  EXPECT_EQ(*compact, *MarshalJSON(RawPoint("cpu", HostAndN(), 1, true)));
  auto pretty = PBJsonPretty(plain);
  ASSERT_TRUE(pretty.ok()) << pretty.error().message();
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"name\": \"cpu\",\n"
            "  \"fields\": [\n"
            "    {\n"
            "      \"key\": \"host\",\n"
            "      \"s\": \"a\",\n"
            "      \"is_tag\": true\n"
            "    },\n"
            "    {\n"
            "      \"key\": \"n\",\n"
            "      \"i\": \"5\"\n"
            "    }\n"
            "  ],\n"
            "  \"time\": \"1\"\n"
            "}");
}

TEST(JsonTest, ProtobufFormIntegersAcceptNumbersAndDecimalText) {
  struct Case {
    const char* label;
    const char* member;  // `"i": ...` or `"u": ...`
    const char* want;    // the field's text form, or "" for an error
  };
  // The range cases sit just past the limits: 9223372036854775808 is 2^63, one above the int64
  // maximum, and 1.8446744073709552e19 is the double 2^64, one above the uint64 maximum. An
  // exponent is fine as long as the value is whole, so 1e3 gives 1000 and 1.5 fails.
  const Case cases[] = {
      {"int text", R"("i":"-12")", "-12"},
      {"int number", R"("i":7)", "7"},
      {"integral float", R"("i":1e3)", "1000"},
      {"integral float text", R"("i":"1e3")", "1000"},
      {"int above range", R"("i":9223372036854775808)", ""},
      {"fraction", R"("i":1.5)", ""},
      {"uint max text", R"("u":"18446744073709551615")",
       "18446744073709551615"},
      {"uint negative", R"("u":-1)", ""},
      {"uint float at 2^64", R"("u":1.8446744073709552e19)", ""},
      {"not a number", R"("u":"x")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // For the member `"i":7` this gives {"name":"m","fields":[{"key":"n","i":7}],"time":"1"}.
    const std::string text =
        std::string(R"({"name":"m","fields":[{"key":"n",)") + c.member +
        R"(}],"time":"1"})";
    auto j = ParseJSONText(text);
    ASSERT_TRUE(j.ok());
    auto pt = PointFromJSON(*j);
    // A refused integer fails the protobuf-JSON reader, and the plain reader then fails too
    // because "fields" is an array. That is why a bad number ends as an error and not as a plain
    // point.
    if (*c.want == '\0') {
      EXPECT_FALSE(pt.ok());
      continue;
    }
    ASSERT_TRUE(pt.ok()) << pt.error().message();
    ASSERT_EQ(pt->KVs().size(), 1u);
    const Field& f = pt->KVs()[0];
    // Stays empty when the field holds neither an int nor a uint, so a value of the wrong kind
    // fails the comparison below.
    std::string got;
    if (auto* i = std::get_if<Field_I>(&f.val)) got = std::to_string(i->i);
    if (auto* u = std::get_if<Field_U>(&f.val)) got = std::to_string(u->u);
    EXPECT_EQ(got, c.want);
  }
}

TEST(JsonTest, RoundTripKeepsTheForm) {
  Point back;
  ASSERT_TRUE(
      UnmarshalJSON(
          R"({"measurement":"cpu","tags":{"host":"a"},"fields":{"n":5},"time":1})",
          &back)
          .ok());
  EXPECT_FALSE(back.HasFlag(kFlagProtobuf));
  EXPECT_EQ(back.Name(), "cpu");
  EXPECT_EQ(back.UnixNano(), 1);
  ASSERT_EQ(back.KVs().size(), 2u);
  // The plain reader puts the fields before the tags, although "tags" comes first in the text.
  EXPECT_EQ(back.KVs()[0].key, "n");
  EXPECT_EQ(back.GetF("n"), 5.0);  // plain numbers read as doubles
  EXPECT_EQ(back.KVs()[1].key, "host");
  EXPECT_TRUE(back.KVs()[1].is_tag);

  Point pb;
  ASSERT_TRUE(
      UnmarshalJSON(
          R"({"name":"cpu","fields":[{"key":"host","s":"a","is_tag":true},{"key":"n","i":"5"}],"time":"1"})",
          &pb)
          .ok());
  EXPECT_TRUE(pb.HasFlag(kFlagProtobuf));
  // Unlike the plain form, this form names the value's type, so the integer comes back as an
  // integer.
  EXPECT_EQ(pb.GetI("n"), 5);
  EXPECT_EQ(pb.GetTag("host"), "a");
  EXPECT_EQ(pb.UnixNano(), 1);
}

TEST(JsonTest, PlainFormLeavesOutEmptyMembersAndEscapesHTML) {
  // With no tags and time 0, both members vanish, but "fields" is still written as an empty
  // object.
  auto text = MarshalJSON(RawPoint("a<b>&", {}, 0));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"measurement":"a\u003cb\u003e\u0026","fields":{}})");

  KVs kvs;
  Add(kvs, "z", Value(true));
  Add(kvs, "d", Value(Bytes{"hi"}));
  Add(kvs, "f", Value(0.1));
  Add(kvs, "arr", Value(std::vector<int64_t>{1, 2}));
  Add(kvs, "s", Value("x"));
  // The fields were added as z, d, f, arr, s and must come out sorted by key. The time is left out
  // just for 0, so -3 is written.
  text = MarshalJSON(RawPoint("m", std::move(kvs), -3));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(
      *text,
      R"({"measurement":"m","fields":{"arr":[1,2],"d":"aGk=","f":0.1,"s":"x","z":true},"time":-3})");
}

TEST(JsonTest, PlainFormRefusesNaN) {
  KVs kvs;
  Add(kvs, "f", Value(std::numeric_limits<double>::quiet_NaN()));
  // `kvs` is copied, not moved, because the protobuf-JSON half of the test uses it again.
  EXPECT_FALSE(MarshalJSON(RawPoint("m", kvs, 0)).ok());
  // The protobuf-JSON form has a text for it.
  auto text = MarshalJSON(RawPoint("m", kvs, 0, true));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"name":"m","fields":[{"key":"f","f":"NaN"}]})");
}

TEST(JsonTest, ProtobufFormValues) {
  KVs kvs;
  // Zero, false and empty bytes are still written, since a set oneof value counts as present
  // whatever it holds. Dropping them would lose the field's type on reading.
  Add(kvs, "zero", Value(int64_t{0}));
  Add(kvs, "u", Value(uint64_t{18446744073709551615u}));
  Add(kvs, "b", Value(false));
  Add(kvs, "d", Value(Bytes{""}));
  Add(kvs, "arr", Value(std::vector<std::string>{"x", "<"}));
  kvs.push_back(Field{});  // no key, no value
  kvs.back().type = MetricType::GAUGE;
  kvs.back().unit = "ms";
  Field odd;
  odd.key = "t";
  odd.val = Field_F{-std::numeric_limits<double>::infinity()};
  // A number without an enum name is written as the bare number 99, whereas GAUGE above is written
  // by name.
  odd.type = static_cast<MetricType>(99);
  kvs.push_back(odd);
  Point pt = RawPoint("m", std::move(kvs), 0, true);
  pt.Warns().push_back(Warn{"w", "msg"});
  pt.AddDebug(Debug{"info"});
  auto text = MarshalJSON(pt);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(
      *text,
      R"({"name":"m","fields":[{"key":"zero","i":"0"},)"
      R"({"key":"u","u":"18446744073709551615"},{"key":"b","b":false},)"
      R"({"key":"d","d":""},)"
      R"({"key":"arr","a":{"@type":"type.googleapis.com/point.Array","arr":[{"s":"x"},{"s":"\u003c"}]}},)"
      R"({"type":"GAUGE","unit":"ms"},{"key":"t","f":"-Infinity","type":99}],)"
      R"("warns":[{"type":"w","message":"msg"}],"debugs":[{"info":"info"}]})");

  // And back: the same record.
  Point back;
  ASSERT_TRUE(UnmarshalJSON(*text, &back).ok());
  // The checker of the rebuilt point may drop the empty key; the record's
  // warnings replace the checker's.
  ASSERT_EQ(back.Warns().size(), 1u);
  EXPECT_EQ(back.Warns()[0].msg, "msg");
  EXPECT_EQ(back.GetU("u"), 18446744073709551615u);
  const Any* any = back.GetA("arr");
  ASSERT_NE(any, nullptr);
  // Compares the packed message and not its text, so the array has to survive being unpacked to
  // JSON and packed again.
  EXPECT_TRUE(any->Equal(pt.GetA("arr")));
}

TEST(JsonTest, UnresolvableAnyFailsTheProtobufForm) {
  KVs kvs(1);
  kvs[0].key = "a";
  // The type name cannot be resolved, so there is no schema to write the packed members with, and
  // the whole point fails.
  kvs[0].val = Field_A{Any{"type.googleapis.com/x.Unknown", "", ""}};
  EXPECT_FALSE(MarshalJSON(RawPoint("m", kvs, 0, true)).ok());
}

TEST(JsonTest, ReadingChoosesTheForm) {
  struct Case {
    const char* label;
    const char* json;
    bool ok;
    bool pb;
    std::string name;
  };
  // {"name":"m","x":1} shows the fallback: the strict reader stops at "x", then the plain reader
  // skips both unknown members, finds no measurement, and the point ends up as "__default". An
  // empty object has nothing for the strict reader to refuse, so it counts as protobuf-JSON.
  const Case cases[] = {
      {"pb name only", R"({"name":"m"})", true, true, "m"},
      {"plain", R"({"measurement":"m","fields":{"a":1}})", true, false, "m"},
      {"empty object is pb, named by the checker", "{}", true, true,
       "__default"},
      {"pb with warn under msg", R"({"name":"m","warns":[{"msg":"x"}]})", true,
       true, "m"},
      {"time as number", R"({"name":"m","time":5})", true, true, "m"},
      {"unknown member falls back to plain", R"({"name":"m","x":1})", true,
       false, "__default"},
      {"plain keys without regard to case", R"({"Measurement":"m"})", true,
       false, "m"},
      {"tag not text", R"({"measurement":"m","tags":{"a":1}})", false, false,
       ""},
      {"time with fraction", R"({"measurement":"m","time":1.5})", false, false,
       ""},
      {"not an object", "[1]", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A recognisable old value, so that a failed read which had touched the target would show up
    // in the name check below.
    Point pt = RawPoint("before", {}, 7);
    base::Error err = UnmarshalJSON(c.json, &pt);
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    if (!c.ok) {
      EXPECT_EQ(pt.Name(), "before");
      continue;
    }
    EXPECT_EQ(pt.HasFlag(kFlagProtobuf), c.pb);
    EXPECT_EQ(pt.Name(), c.name);
  }
  Point pt;
  // After both readers fail, the caller sees the plain reader's error, which names the JSONPoint
  // member and the expected type.
  EXPECT_EQ(
      UnmarshalJSON(R"({"measurement":"m","tags":{"a":1}})", &pt).message(),
      "json: cannot unmarshal number into Go struct field JSONPoint.tags "
      "of type string");
}

TEST(JsonTest, ProtobufFormIsStrict) {
  // Each is not protobuf-JSON: the plain reader gets it and either refuses
  // it ("fields" is no object) or makes a plain point of it.
  const char* cases[] = {
      R"({"name":"m","fields":[{"key":"a","i":"1","s":"x"}]})",  // two values
      R"({"name":"m","fields":[{"key":"a","i":"1.5"}]})",
      R"({"name":"m","fields":[{"key":"a","i":" 1"}]})",
      R"({"name":"m","fields":[{"key":"a","type":"NOPE"}]})",
      R"({"name":"m","fields":[{"key":"a","isTag":true}]})",
      R"({"name":"m","fields":[{"key":"a","a":{"@type":"x/y.Z"}}]})",
      R"({"name":1})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Point pt;
    base::Error err = UnmarshalJSON(c, &pt);
    // Either outcome will do, because what matters is that the strict reader did not take the
    // document. {"name":1}, for example, has no "fields" to trip the plain reader.
    EXPECT_TRUE(!err.ok() || !pt.HasFlag(kFlagProtobuf));
  }
  // Accepted variants: numbers for 64-bit integers, integral exponents,
  // URL-safe unpadded base64, enum numbers.
  Point pt;
  // "-_8" is URL-safe base64 without padding: the digits 62, 63 and 60 give the bits 11111011
  // 11111111 and two spare zeros, which are the bytes fb ff.
  ASSERT_TRUE(
      UnmarshalJSON(
          R"({"name":"m","fields":[{"key":"a","i":"1e3"},{"key":"b","d":"-_8"},)"
          R"({"key":"c","u":7,"type":3}]})",
          &pt)
          .ok());
  EXPECT_TRUE(pt.HasFlag(kFlagProtobuf));
  EXPECT_EQ(pt.GetI("a"), 1000);
  EXPECT_EQ(pt.GetD("b"), std::string_view("\xfb\xff", 2));
  EXPECT_EQ(pt.GetU("c"), 7u);
  EXPECT_EQ(pt.KVs()[2].type, MetricType::GAUGE);
}

TEST(JsonTest, JSONPointToPoint) {
  JSONPoint jp;
  jp.measurement = "m";
  // ToPoint insists on at least one field, while UnmarshalJSON accepts plain documents that have
  // none, such as {"Measurement":"m"} above.
  EXPECT_EQ(jp.ToPoint().error().message(), "no fields");
  jp.fields.emplace("f", Value(int64_t{1}));
  jp.tags.emplace("t", "v");
  jp.time = 42;
  auto pt = jp.ToPoint();
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(pt->UnixNano(), 42);
  // The value never passes through JSON text here, so it stays an integer instead of becoming a
  // double.
  EXPECT_EQ(pt->GetI("f"), 1);
  EXPECT_EQ(pt->GetTag("t"), "v");
}

}  // namespace
}  // namespace quorvane::point

namespace quorvane::point {
namespace {

std::string DeepValue(int levels, bool objects) {
  return testing::NestedJson(levels, objects);
}

TEST(JsonDepthTest, VeryDeepPointsFailClearlyInBothForms) {
  struct Case {
    const char* label;
    int levels;
    bool objects;
    const char* want;
  } cases[] = {
      {"10,000 arrays", 10'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"10,000 objects", 10'000, true,
       "json: invalid character '{' exceeded max depth"},
      {"100,000 arrays", 100'000, false,
       "json: invalid character '[' exceeded max depth"},
      {"100,000 objects", 100'000, true,
       "json: invalid character '{' exceeded max depth"},
  };
  // Each nested value is wrapped once per form, and the wrapping adds depth of its own: two levels
  // in the plain form (the point and "fields") and five in the protobuf-JSON form. 10,000 levels
  // thus become 10,002 and 10,005. The limit is passed inside the nested part, so the error names
  // that part's bracket.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string deep = DeepValue(c.levels, c.objects);
    const std::string plain =
        R"({"measurement":"m","fields":{"f":)" + deep + "}}";
    const std::string pb = R"({"name":"m","fields":[{"key":"f","a":{"@type":)"
                           R"("type.googleapis.com/point.Map","map":{"x":)" +
                           deep + "}}}]}";
    // UnmarshalJSON tries one form after the other, yet the depth error must come out unchanged
    // whichever form the text has.
    for (const std::string* text : {&plain, &pb}) {
      SCOPED_TRACE(text == &plain ? "plain form" : "protobuf-JSON form");
      Point pt;
      EXPECT_EQ(UnmarshalJSON(*text, &pt).message(), c.want);
      std::vector<Point> pts;
      EXPECT_EQ(UnmarshalJSONPoints("[" + *text + "]", &pts).message(), c.want);
      EXPECT_TRUE(pts.empty());
      EXPECT_EQ(ParseJSONText(*text).error().message(), c.want);
      // The general decoder has to report the same text as the direct calls, without adding a
      // prefix, and also leave the list empty.
      auto dec = GetDecoder({WithDecEncoding(Encoding::kJSON)});
      EXPECT_EQ(dec->Decode("[" + *text + "]", &pts).message(), c.want);
      EXPECT_TRUE(pts.empty());
    }
  }
}

// The streaming reader and the tree readers give the same point or the same
// error for every document.
TEST(JsonTest, StreamingAndTreeReadersAgree) {
  // Chosen where two readers could easily drift apart: repeated keys, keys differing in case,
  // members in unusual order, "@type" after the data it describes, numbers at and past the int64
  // limit, null members, and text that is cut short or has a tail.
  const char* texts[] = {
      R"({"measurement":"cpu","tags":{"h":"a","h":null,"g":"x"},)"
      R"("fields":{"n":5,"z":-0,"f":-0.0,"big":18446744073709551615,)"
      R"("huge":1e300,"s":"\u003c","l":[1,"a",null,{"k":true}],"d":{}},)"
      R"("time":9223372036854775807})",
      R"({"measurement":"a","measurement":"b","fields":{"x":1}})",
      R"({"measurement":"a","MEASUREMENT":"b","fields":{"x":1}})",
      R"({"MEASUREMENT":"b","measurement":"a","fields":{"x":1}})",
      R"({"tags":{"t":"v"},"fields":{"x":1},"extra":[1,{"y":[]}]})",
      R"({"measurement":"m","fields":{"x":1},"time":1.5})",
      R"({"measurement":"m","fields":{"x":1},"time":9223372036854775808})",
      R"({"measurement":"m","fields":{"x":1},"time":null})",
      R"({"measurement":"m","fields":{"x":1,"x":2}})",
      R"({"fields":{"x":1},"measurement":"m"})",
      R"({"time":5,"measurement":"m","fields":{"x":1}})",
      R"({"fields":null,"measurement":"m"})",
      R"({"name":"m","fields":[{"key":"a","i":"1"},{"key":"b","s":"x",)"
      R"("is_tag":true},{"key":"c","f":"NaN"},{"key":"d","d":"aGk="},)"
      R"({"key":"e","a":{"@type":"type.googleapis.com/point.Array",)"
      R"("arr":[{"i":"1"},{"s":"x"}]}},{"key":"g","a":{"@type":)"
      R"("type.googleapis.com/point.Map","map":{"k":{"b":true},)"
      R"("k":{"u":"2"}}}},{"key":"h","type":"GAUGE","u":3}],)"
      R"("time":"7","warns":[{"type":"t","msg":"m"}],"debugs":[{"info":"i"}]})",
      R"({"name":"m","name":"n"})",
      R"({"name":"m","fields":[{"key":"a","is_tag":true,"isTag":false}]})",
      R"({"name":"m","fields":[{"key":"a","i":"1","s":"x"}]})",
      (R"({"name":"m","fields":[{"key":"a","a":{"arr":[],"@type":)"
       R"("type.googleapis.com/point.Array"}}]})"),
      R"({"name":"m","fields":[{"key":"a","a":{}}]})",
      R"({"name":"m","measurement":"x","fields":{"a":1}})",
      R"({"fields":[],"name":"m"})",
      R"({"name":"m","fields":[{"key":"a","i":"x"}]})",
      R"({"measurement":"m","tags":{"a":1}})",
      R"({})",
      R"([])",
      R"(null)",
      R"({"measurement":"m")",
      R"({"measurement":"m"} x)",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Point streamed;
    base::Error err = UnmarshalJSON(text, &streamed);
    // QV_ASSIGN_OR_RETURN returns from the enclosing function on error, which a test body cannot
    // do with a Result, hence the lambda.
    base::Result<Point> tree = [&]() -> base::Result<Point> {
      QV_ASSIGN_OR_RETURN(base::json::Value j, ParseJSONText(text));
      return PointFromJSON(j);
    }();
    ASSERT_EQ(err.ok(), tree.ok()) << err.message();
    if (!tree.ok()) {
      // On failure the messages must match as well, so a caller cannot tell which reader handled
      // the document.
      EXPECT_EQ(err.message(), tree.error().message());
      continue;
    }
    EXPECT_EQ(streamed.HasFlag(kFlagProtobuf), tree->HasFlag(kFlagProtobuf));
    // PBJson ignores the flag and names each value's type, so it reveals differences that the
    // plain text hides: an integer 5 and a double 5 both read as 5 there.
    EXPECT_EQ(*PBJson(streamed), *PBJson(*tree));
    // Writing in the point's own form may fail, so both sides must agree on that before their
    // texts are compared.
    EXPECT_EQ(MarshalJSON(streamed).ok(), MarshalJSON(*tree).ok());
    if (MarshalJSON(*tree).ok()) {
      EXPECT_EQ(*MarshalJSON(streamed), *MarshalJSON(*tree));
    }
  }
}

TEST(JsonTest, PointsStayWithinTheMemoryBound) {
  // Joins `n` copies into one array: "{}" twice gives [{},{}].
  auto repeat = [](std::string_view one, size_t n) {
    std::string out = "[";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += one;
    }
    return out + "]";
  };
  struct Case {
    const char* label;
    std::string payload;
    bool refused;
  };
  // 1000 distinct two-letter keys, seven bytes each.
  std::string packed = R"({"fields":{)";
  constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) packed += ',';
    packed += '"';
    // The first letter runs through 50 values and the second moves on every 50 keys, so no pair
    // repeats: 0 gives "aa", 51 gives "bb" and 999 gives "Xt". Keys such as "aa" and "Aa" differ
    // by case alone.
    packed += kLetters[i % 50];
    packed += kLetters[i / 50];
    packed += R"(":1)";
  }
  packed += "}}";
  // An empty point costs three bytes of text with its comma. 200000 of them make 600001 bytes,
  // which allows 9600016 bytes of points, about 48 each, and that is too little. A bare name takes
  // 20 bytes with its comma and so earns about 320. The same empty points pass when there are just
  // 100 of them, so the ratio alone does not decide.
  const Case cases[] = {
      {"typical points",
       repeat(R"({"measurement":"cpu","tags":{"host":"h1","dc":"eu"},)"
              R"("fields":{"usage":12.5,"idle":80,"ok":true},"time":1})",
              5000),
       false},
      {"a few empty points", repeat("{}", 100), false},
      {"many empty points", repeat("{}", 200000), true},
      {"many bare names", repeat(R"({"measurement":"m"})", 200000), false},
      {"a branch of tiny metrics",
       repeat(R"({"measurement":"m","fields":{"f":1}})", 500), false},
      {"many tiny metrics",
       repeat(R"({"measurement":"m","fields":{"f":1}})", 20000), false},
      {"points packed with tiny fields", repeat(packed, 1000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Point> pts;
    base::Error err = UnmarshalJSONPoints(c.payload, &pts);
    // Checks for this one error by identity. A different failure in a case that should pass is
    // caught by the ok() check further down.
    EXPECT_EQ(base::Is(err, ErrDecodeMemoryBound), c.refused) << err.message();
    if (c.refused) {
      EXPECT_TRUE(pts.empty());
      EXPECT_EQ(err.message(),
                "decoded points exceed the memory bound: " +
                    std::to_string(c.payload.size()) +
                    " bytes of json payload would take more than " +
                    std::to_string(16 * c.payload.size()) + " bytes of points");
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.message();
    // Measures the finished points again, so a reader that accepted too much would fail here even
    // without reporting an error.
    EXPECT_TRUE(WithinDecodeMemoryBound(c.payload.size(), pts));
  }
}

TEST(JSONTest, NullPointInAnArrayIsRefusedByIdentity) {
  std::vector<Point> pts;
  // The first element is valid, yet it must not be left in `pts`: one null fails the whole array.
  // Indexes count from 0, so the second element is reported as index 1.
  base::Error err = UnmarshalJSONPoints(
      R"([{"measurement":"m","fields":{"a":1}},null])", &pts);
  EXPECT_EQ(err.message(), "json: null point at index 1");
  EXPECT_TRUE(base::Is(err, ErrNullPoint));
  EXPECT_TRUE(pts.empty());
  // A number is no point either, but it must not be mistaken for the null case by callers that
  // test the error's identity.
  EXPECT_FALSE(base::Is(UnmarshalJSONPoints("[1]", &pts), ErrNullPoint));
}

}  // namespace
}  // namespace quorvane::point
