/*
 * Checks how points are split among destinations and how each batch is written as a payload. Small
 * builders make points, destinations and rules. `MustPrepare` runs them through `Prepare`, and
 * `ByDestination` decodes the payloads back into point numbers, so most routing tests compare
 * plain lists such as {0, 5}. The payload tests hold two readers of the same JSON against each
 * other, and the last test evaluates conditions directly on a key list.
 */
#include "src/engine/route.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "src/base/json/value.h"
#include "src/engine/engine_test_util.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/testing/same_result.h"

namespace quorvane::engine {
namespace {

using point::Point;
namespace json = base::json;

// A point numbered `i`, with the given tags and, when `field` is set, a
// field "env" hiding any later tag of that name.
Point Pt(int64_t i, std::map<std::string, std::string> tags = {},
         bool env_field = false) {
  point::KVs kvs;
  // The field goes in ahead of the tags, because a field hides only a tag that comes later in the
  // list.
  if (env_field) kvs.push_back(point::NewKV("env", "field"));
  kvs.push_back(point::NewKV("i", i));
  for (const auto& [k, v] : tags) {
    point::Field tag = point::NewKV(k, v);
    tag.is_tag = true;
    kvs.push_back(std::move(tag));
  }
  // Built unchecked, so the repeated key stays as written.
  Point pt = point::NewPoint("m", {}, {point::WithTimestamp(1)});
  pt.KVs() = std::move(kvs);
  return pt;
}

// Makes an HTTP destination named after its id. With null `signals` the config gets no such key at
// all, which is the unlimited case; other JSON types can be passed to see how they are read.
model::Destination Dest(std::string id, json::Value signals = json::Value()) {
  model::Destination d;
  d.id = id;
  d.name = id;
  d.type = "http";
  if (!signals.is_null()) d.config.Set("signals", std::move(signals));
  return d;
}

// `defaults` is taken as given and may name ids that `dests` lacks, which some tests rely on. When
// two destinations share an id, the later one replaces the earlier.
model::Version MakeVersion(std::vector<model::Destination> dests,
                           std::vector<std::string> defaults) {
  model::Version v;
  v.flow.id = "f";
  v.flow.destination_ids = std::move(defaults);
  for (model::Destination& d : dests) {
    // The map key is copied from the destination's own id, so the two agree.
    std::string id = d.id;
    v.destinations[id] = std::move(d);
  }
  return v;
}

// Without `when`, the rule compares the routing tag with `value`; with it, the condition decides.
model::RouteRule Rule(std::string value, std::vector<std::string> ids,
                      std::optional<model::RouteCondition> when = {}) {
  model::RouteRule r;
  r.value = std::move(value);
  r.destination_ids = std::move(ids);
  r.when = std::move(when);
  return r;
}

// A condition without children, which tests a single tag. `match` is left unset.
model::RouteCondition Leaf(std::string tag, std::string op,
                           std::string value = "") {
  model::RouteCondition c;
  c.tag = std::move(tag);
  c.op = std::move(op);
  c.value = std::move(value);
  return c;
}

// A condition over children, joined by `match`. `op` stays unset, and `tag` matters only when
// `children` is empty, since the condition is then read as a leaf.
model::RouteCondition Group(std::string match,
                            std::vector<model::RouteCondition> children,
                            std::string tag = "") {
  model::RouteCondition c;
  c.match = std::move(match);
  c.tag = std::move(tag);
  c.conditions = std::move(children);
  return c;
}

// What one destination received: its bodies' point numbers in order.
struct Received {
  // One inner list per output, in the order of the outputs, so both the split into bodies and the
  // order inside them can be checked.
  std::vector<std::vector<int64_t>> bodies;
  // The raw payloads, where entry k belongs to `bodies[k]`.
  std::vector<std::string> payloads;
};

// Decodes every output and groups the results by destination. On the way it checks that the
// payload names the same destination as its output and that `count` equals the number of points in
// the body. A destination that received nothing has no entry in the map.
std::map<std::string, Received> ByDestination(
    const std::vector<store::TransformOutput>& outs) {
  std::map<std::string, Received> got;
  for (const store::TransformOutput& o : outs) {
    EXPECT_TRUE(o.payload.has_value());
    base::Result<Prepared> p = UnmarshalPrepared(*o.payload);
    EXPECT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->destination_id, o.destination_id);
    std::vector<Point> pts = BodyPoints(p->body);
    EXPECT_EQ(p->count, static_cast<int64_t>(pts.size()));
    std::vector<int64_t> ids;
    // A point without an integer "i" shows up as -1, which matches no expected list because the
    // tests number their points from 0.
    for (const Point& pt : pts) ids.push_back(pt.GetI("i").value_or(-1));
    got[o.destination_id].bodies.push_back(ids);
    got[o.destination_id].payloads.push_back(*o.payload);
  }
  return got;
}

// Runs `Prepare` with routing version 7, the number later expected in the payloads. A failure is
// recorded and gives an empty list: the fatal ASSERT macros can't be used in a function that
// returns a value.
std::vector<store::TransformOutput> MustPrepare(
    std::vector<Point> pts, const model::Version& v,
    std::string_view category = "logging") {
  auto out = Prepare(category, pts, 7, v);
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? std::move(out).value()
                  : std::vector<store::TransformOutput>();
}

TEST(PreparedTest, JsonForm) {
  const Prepared bare{.body = "\x01\x02", .count = 2};
  // The bytes 01 02 are the bits 00000001 00000010, cut into the sixes 000000, 010000 and 0010
  // padded to 001000, which gives "AQI=". A routing version of 0 and an empty destination are left
  // out of the text.
  EXPECT_EQ(MarshalPrepared(bare).value(), R"({"body":"AQI=","count":2})");
  const Prepared full{.body = "abc",
                      .count = 1,
                      .routing_version = 9,
                      .destination_id = "d<1>"};
  const std::string text = MarshalPrepared(full).value();
  EXPECT_EQ(text, R"({"body":"YWJj","count":1,"routing_version":9,)"
                  R"("destination_id":"d\u003c1\u003e"})");
  EXPECT_EQ(UnmarshalPrepared(text).value(), full);
  // Members are matched as Go matches them; a repeated one is read again.
  EXPECT_EQ(
      UnmarshalPrepared(R"({"BODY":"YWJj","count":1,"count":3})").value().count,
      3);
  // "!" is outside the base64 alphabet, so the text is valid JSON but its body can't be decoded.
  EXPECT_FALSE(UnmarshalPrepared(R"({"body":"!"})").ok());
  EXPECT_FALSE(UnmarshalPrepared("").ok());
}

// The straight reading of the written form and the general reader agree on
// every text the former takes; every other text is left to the latter.
void ExpectSameReadings(std::string_view text, bool fixed_form) {
  // `fixed_form` says which reader should handle the text, not whether the text is valid. Both
  // internal readers run on it, and then the public function, whose result must equal the general
  // reader's even where both refuse the text.
  const std::optional<Prepared> fixed = prepared_internal::ReadFixedForm(text);
  const base::Result<Prepared> general = prepared_internal::ReadJson(text);
  const base::Result<Prepared> read = UnmarshalPrepared(text);
  EXPECT_EQ(fixed.has_value(), fixed_form);
  if (fixed) {
    // The general reader has to succeed before its value is compared; ASSERT leaves this helper at
    // once when it did not.
    ASSERT_TRUE(general.ok()) << general.error().message();
    EXPECT_EQ(*fixed, *general);
  }
  EXPECT_TRUE(testing::SameResult(read, general));
}

TEST(PreparedTest, FixedFormAndGeneralReaderAgree) {
  struct Case {
    const char* label;
    std::string text;
    bool fixed_form;
  };
  // Many of the texts marked false are still valid, such as those with white space or reordered
  // members; they merely fall outside the fixed form. A written version 0 is accepted, although
  // the writer would omit it. 1234567890123456789 fits in an int64 (the maximum is
  // 9223372036854775807) and yet is left to the general reader, while the 20-digit count does not
  // fit at all.
  const Case cases[] = {
      {"full",
       R"({"body":"YWJj","count":1,"routing_version":9,)"
       R"("destination_id":"gw"})",
       true},
      {"bare", R"({"body":"AQI=","count":2})", true},
      {"empty body", R"({"body":"","count":0})", true},
      {"destination only", R"({"body":"YQ==","count":3,"destination_id":"d"})",
       true},
      {"version 0 written", R"({"body":"YWJj","count":3,"routing_version":0})",
       true},
      {"empty destination", R"({"body":"YWJj","count":3,"destination_id":""})",
       true},
      {"escaped destination",
       R"({"body":"YWJj","count":1,)"
       R"("destination_id":"d\u003c1\u003e"})",
       false},
      {"non-ASCII destination",
       "{\"body\":\"YWJj\",\"count\":1,\"destination_id\":\"\xe7\x9b\xae\"}",
       false},
      {"white space", R"({"body": "YWJj", "count": 1})", false},
      {"trailing newline", "{\"body\":\"YWJj\",\"count\":1}\n", false},
      {"members reordered", R"({"count":1,"body":"YWJj"})", false},
      {"member case", R"({"BODY":"YWJj","count":1})", false},
      {"repeated member", R"({"body":"YWJj","count":1,"count":3})", false},
      {"repeated after a destination",
       R"({"body":"YWJj","count":1,"destination_id":"x","count":2})", false},
      {"unknown member", R"({"body":"YWJj","count":1,"x":[1]})", false},
      {"escaped line break in body", R"({"body":"YW\nJj","count":1})", false},
      {"raw line breaks in body", "{\"body\":\"YWJj\r\n\r\nYWJj\",\"count\":2}",
       false},
      {"body null", R"({"body":null,"count":1})", false},
      {"bad body", R"({"body":"!!!!","count":1})", false},
      {"short body", R"({"body":"YWJ","count":1})", false},
      {"negative count", R"({"body":"YWJj","count":-1})", false},
      {"leading zero", R"({"body":"YWJj","count":01})", false},
      {"fraction", R"({"body":"YWJj","count":1.0})", false},
      {"19 digits", R"({"body":"YWJj","count":1234567890123456789})", false},
      {"overflow", R"({"body":"YWJj","count":99999999999999999999})", false},
      {"unterminated", R"({"body":"YWJj","count":1)", false},
      {"trailing garbage", R"({"body":"YWJj","count":1}x)", false},
      {"unterminated body", R"({"body":"YWJj)", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    // The helper's failures carry the helper's own line, so the label is what tells the cases
    // apart.
    SCOPED_TRACE(c.label);
    ExpectSameReadings(c.text, c.fixed_form);
  }
}

TEST(PreparedTest, WrittenPayloadsReadBackStraight) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 rng(3);
  // Lengths around the decoder's vector step and one body of a full branch.
  std::vector<size_t> sizes;
  // The lengths 0 to 79 take in every remainder modulo 3, and so bodies with no, one and two
  // padding characters.
  for (size_t n = 0; n < 80; ++n) sizes.push_back(n);
  sizes.push_back(150 << 10);
  for (size_t n : sizes) {
    // The version cycles through 0, 1 and 2 and the destination is empty for even n, so any six
    // lengths in a row cover every mix of written and omitted members. For example, n = 4 has
    // version 1 and no destination, and n = 5 has version 2 and "dest-5".
    Prepared p{.body = std::string(n, '\0'),
               .count = static_cast<int64_t>(n),
               .routing_version = static_cast<int64_t>(n % 3),
               .destination_id = n % 2 == 0 ? "" : "dest-" + std::to_string(n)};
    for (char& c : p.body) c = static_cast<char>(rng());
    const std::string text = MarshalPrepared(p).value();
    SCOPED_TRACE(n);
    // Whatever `MarshalPrepared` writes for these plain ids must be taken by the fixed-form
    // reader, not merely be readable.
    ExpectSameReadings(text, true);
    EXPECT_EQ(UnmarshalPrepared(text).value(), p);
  }
}

TEST(RouteTest, PayloadsAreThePreparedForm) {
  std::vector<Point> pts = {Pt(1), Pt(2)};
  // Version 0 and the empty id are members the writer omits, and the quote in the other id needs
  // escaping, so the four combinations cover each optional part of the payload.
  for (int64_t version : {0, 5}) {
    for (std::string id : {"", "d\"x"}) {
      SCOPED_TRACE(id + std::to_string(version));
      auto outs = EncodeOutputs("metric", pts, {id}, version);
      ASSERT_TRUE(outs.ok());
      ASSERT_EQ(outs->size(), 1u);
      const store::TransformOutput& o = (*outs)[0];
      EXPECT_EQ(o.category, "metric");
      EXPECT_EQ(o.destination_id, id);
      base::Result<Prepared> p = UnmarshalPrepared(*o.payload);
      ASSERT_TRUE(p.ok());
      // Decoding and writing again must give the same bytes, so `EncodeOutputs` has to stay byte
      // for byte in step with `MarshalPrepared`, including member order and escaping.
      EXPECT_EQ(*o.payload, MarshalPrepared(*p).value());
      EXPECT_EQ(p->routing_version, version);
      EXPECT_EQ(p->count, 2);
    }
  }
  // Having no destinations is a success with no outputs, not an error.
  auto none = EncodeOutputs("metric", pts, {}, 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(RouteTest, DefaultDestinationsShareEachBody) {
  model::Version v = MakeVersion({Dest("a"), Dest("b")}, {"a", "b"});
  std::vector<store::TransformOutput> outs = MustPrepare({Pt(1), Pt(2)}, v);
  // Both points fit in one body, and each default destination gets its own output for it, in the
  // order of the default list.
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(outs[0].destination_id, "a");
  EXPECT_EQ(outs[1].destination_id, "b");
  Prepared a = UnmarshalPrepared(*outs[0].payload).value();
  Prepared b = UnmarshalPrepared(*outs[1].payload).value();
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.routing_version, 7);
  // Without points there are no outputs, not one output with an empty body per destination.
  EXPECT_TRUE(MustPrepare({}, v).empty());
}

TEST(RouteTest, SignalsLimitCategories) {
  // An array is not a string, so it sets no limit: the destination still takes "logging", although
  // the array names only "metric".
  json::Value list = json::Value::MakeArray();
  list.Append(json::Value("metric"));
  struct Case {
    const char* label;
    json::Value signals;
    bool takes_logging;
  };
  // The string is a comma-separated list whose entries may have blanks around them and are
  // compared with their case. "metric, logging" therefore takes the "logging" category that
  // `MustPrepare` uses by default, and "Logging" does not.
  const Case cases[] = {
      {"listed after a comma and a blank", json::Value("metric, logging"),
       true},
      {"case differs", json::Value("Logging"), false},
      {"other categories only", json::Value("metric,tracing"), false},
      {"not a string", list, true},
      {"empty", json::Value(""), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Version v = MakeVersion({Dest("a", c.signals)}, {"a"});
    EXPECT_EQ(MustPrepare({Pt(1)}, v).size(), c.takes_logging ? 1u : 0u);
  }
  // An ID the version does not hold is kept.
  model::Version v = MakeVersion({}, {"ghost"});
  std::vector<store::TransformOutput> outs = MustPrepare({Pt(1)}, v);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].destination_id, "ghost");
}

// With no condition on any rule, the value of the "env" tag picks the rule, and points that match
// none go to the default destination.
TEST(RouteTest, ValueMode) {
  model::Version v = MakeVersion({Dest("p"), Dest("d"), Dest("x")}, {"x"});
  v.flow.routing = model::Routing{.tag = "env",
                                  .rules = std::vector<model::RouteRule>{
                                      Rule("prod", {"p"}), Rule("dev", {"d"})}};
  // Points 0 and 5 match "prod" and point 3 matches "dev". The rest go to "x": 1 has a value no
  // rule lists, 2 has no tag, and the tag of 4 is hidden by the field of the same name.
  std::vector<Point> pts = {
      Pt(0, {{"env", "prod"}}),
      Pt(1, {{"env", "test"}}),
      Pt(2),
      Pt(3, {{"env", "dev"}}),
      Pt(4, {{"env", "prod"}}, true),
      Pt(5, {{"env", "prod"}}),
  };
  auto got = ByDestination(MustPrepare(std::move(pts), v));
  EXPECT_EQ(got["p"].bodies, (std::vector<std::vector<int64_t>>{{0, 5}}));
  EXPECT_EQ(got["d"].bodies, (std::vector<std::vector<int64_t>>{{3}}));
  EXPECT_EQ(got["x"].bodies, (std::vector<std::vector<int64_t>>{{1, 2, 4}}));

  // Of two rules with one value, the later one is used.
  v.flow.routing->rules->push_back(Rule("prod", {"d"}));
  got = ByDestination(MustPrepare({Pt(0, {{"env", "prod"}})}, v));
  // `count` is used because indexing a map adds the missing key.
  EXPECT_EQ(got.count("p"), 0u);
  EXPECT_EQ(got["d"].bodies, (std::vector<std::vector<int64_t>>{{0}}));
}

// Here the rules are tried in order and the first that holds wins, unlike value mode, where the
// later of two equal rules is used.
TEST(RouteTest, ConditionMode) {
  model::Version v =
      MakeVersion({Dest("a"), Dest("b"), Dest("c"), Dest("x")}, {"x"});
  v.flow.routing = model::Routing{
      .tag = "env",
      .rules = std::vector<model::RouteRule>{
          Rule("", {"a"}, Leaf("team", "exists")),
          // No condition: compares the routing tag with its value.
          Rule("dev", {"b"}),
          Rule("", {"c"}, Leaf("team", "eq", "core")),
      }};
  // Point 1 has no "team" tag, so it passes rule 0 and meets rule 1 through the routing tag. Point
  // 2 meets no rule and goes to "x". Nothing reaches "c", since any point with a "team" tag is
  // already taken by rule 0.
  std::vector<Point> pts = {
      Pt(0, {{"team", "core"}}),  // rules 0 and 2 hold: rule 0
      Pt(1, {{"env", "dev"}}),
      Pt(2, {{"env", "prod"}}),
  };
  auto got = ByDestination(MustPrepare(std::move(pts), v));
  EXPECT_EQ(got["a"].bodies, (std::vector<std::vector<int64_t>>{{0}}));
  EXPECT_EQ(got["b"].bodies, (std::vector<std::vector<int64_t>>{{1}}));
  EXPECT_EQ(got.count("c"), 0u);
  EXPECT_EQ(got["x"].bodies, (std::vector<std::vector<int64_t>>{{2}}));
}

TEST(RouteTest, SharedDestinationsAreEncodedPerCollection) {
  // Rule 0 = {A, B}, default {B}: A gets rule 0's points, B rule 0's and
  // the default's in input order, each as its own encoding.
  model::Version v = MakeVersion({Dest("A"), Dest("B")}, {"B"});
  v.flow.routing = model::Routing{
      .tag = "env",
      .rules = std::vector<model::RouteRule>{Rule("prod", {"A", "B"})}};
  std::vector<Point> pts = {Pt(0, {{"env", "prod"}}), Pt(1),
                            Pt(2, {{"env", "prod"}}), Pt(3)};
  std::vector<store::TransformOutput> outs = MustPrepare(std::move(pts), v);
  ASSERT_EQ(outs.size(), 2u);
  auto got = ByDestination(outs);
  // A gets only the "prod" points 0 and 2, while B merges them with the default points 1 and 3.
  // The input order must survive the merge: {0, 1, 2, 3}, not {0, 2, 1, 3}.
  EXPECT_EQ(got["A"].bodies, (std::vector<std::vector<int64_t>>{{0, 2}}));
  EXPECT_EQ(got["B"].bodies, (std::vector<std::vector<int64_t>>{{0, 1, 2, 3}}));

  // A rule set sharing every destination with the default is one encoding.
  v.flow.routing->rules = {Rule("prod", {"B"}), Rule("dev", {"A", "B"})};
  v.flow.destination_ids = {"A", "B"};
  outs = MustPrepare({Pt(0, {{"env", "dev"}}), Pt(1)}, v);
  // Point 0 goes by the "dev" rule and point 1 by the default, yet both sets are A and B, so each
  // destination gets one output and the two bodies are equal.
  ASSERT_EQ(outs.size(), 2u);
  EXPECT_EQ(UnmarshalPrepared(*outs[0].payload)->body,
            UnmarshalPrepared(*outs[1].payload)->body);
}

// Destination "m" takes only "metric", so for "logging" its rule has nowhere to send. Points 0 and
// 2 still belong to that rule: they are dropped and do not fall back to the default.
TEST(RouteTest, PointsOfASetWithoutDestinationsAreDropped) {
  model::Version v = MakeVersion({Dest("m", json::Value("metric"))}, {"x"});
  v.flow.destination_ids = {"x"};
  v.destinations["x"] = Dest("x");
  v.flow.routing = model::Routing{
      .tag = "env",
      .rules = std::vector<model::RouteRule>{Rule("prod", {"m"})}};
  auto got = ByDestination(
      MustPrepare({Pt(0, {{"env", "prod"}}), Pt(1), Pt(2, {{"env", "prod"}})},
                  v, "logging"));
  // The single entry shows that "m" got no output at all, not even an empty one.
  EXPECT_EQ(got.size(), 1u);
  EXPECT_EQ(got["x"].bodies, (std::vector<std::vector<int64_t>>{{1}}));
}

TEST(RouteTest, BodiesAreBoundedByCountAndSize) {
  std::vector<Point> many;
  for (int i = 0; i < 1200; ++i) many.push_back(Pt(i));
  model::Version v = MakeVersion({Dest("a")}, {"a"});
  auto got = ByDestination(MustPrepare(std::move(many), v));
  // These points are tiny, so only the count limit acts: 1200 points split into 500, 500 and 200.
  ASSERT_EQ(got["a"].bodies.size(), 3u);
  EXPECT_EQ(got["a"].bodies[0].size(), 500u);
  EXPECT_EQ(got["a"].bodies[1].size(), 500u);
  EXPECT_EQ(got["a"].bodies[2].size(), 200u);
  // The third body starts at number 1000, so the split neither skips nor repeats a point.
  EXPECT_EQ(got["a"].bodies[2].front(), 1000);

  // Points of about 1.5 MB: a body closes at the point that brings it to
  // 4 MiB, so no body holds points past that one.
  std::vector<Point> large;
  std::vector<size_t> sizes;
  for (int i = 0; i < 10; ++i) {
    large.push_back(point::NewPoint(
        "m",
        {point::NewKV("i", int64_t{i}),
         point::NewKV("blob", std::string(1500000 + i * 1000, 'x'))},
        {point::WithTimestamp(1)}));
    // The size is taken before the points are moved away. Entry i belongs to point number i, which
    // lets the loop below look sizes up by number.
    sizes.push_back(large.back().Size());
  }
  got = ByDestination(MustPrepare(std::move(large), v));
  const auto& bodies = got["a"].bodies;
  ASSERT_GT(bodies.size(), 1u);
  // Runs on across the bodies, so each point must appear once and in input order.
  int64_t next = 0;
  for (const std::vector<int64_t>& body : bodies) {
    ASSERT_FALSE(body.empty());
    // Adds up all points of the body but the last. That sum must stay under the limit, because the
    // body should have closed earlier otherwise. With points of about 1.5 MB, two come to about
    // 3.0 MB and leave the body open, and a third brings it to about 4.5 MB, past 4 MiB (4194304
    // bytes).
    size_t before_last = 0;
    for (size_t k = 0; k < body.size(); ++k) {
      EXPECT_EQ(body[k], next++);
      if (k + 1 < body.size()) before_last += sizes[body[k]];
    }
    EXPECT_LT(before_last, static_cast<size_t>(kBodyBytes));
  }
  // Catches points lost at the end, which the checks inside the loop would not notice.
  EXPECT_EQ(next, 10);
}

TEST(MatchesTest, Conditions) {
  point::KVs kvs;
  kvs.push_back(point::NewKV("only_field", "v"));
  // The field "shadow" is added before the tag of the same name, so a lookup of the tag meets the
  // field first and finds no tag.
  kvs.push_back(point::NewKV("shadow", "field"));
  point::SetTag(kvs, "env", "prod");
  point::SetTag(kvs, "team", "core");
  point::Field shadow_tag = point::NewKV("shadow", "tag");
  shadow_tag.is_tag = true;
  kvs.push_back(shadow_tag);
  // The empty child list makes this a leaf, so its own tag and operator are what count.
  model::RouteCondition lone = Group("all", {}, "env");
  lone.op = "exists";

  struct Case {
    const char* label;
    model::RouteCondition c;
    bool want;
  };
  // `neq` needs the tag to be present: "zone" is missing, so it is false there, and only
  // `not_exists` holds for a missing tag. A `match` other than "any" and "all" fails even when its
  // child holds. In the nested case "zone" is missing and "env" is "prod", so both inner
  // conditions hold and with them both groups.
  const Case cases[] = {
      {"eq", Leaf("env", "eq", "prod"), true},
      {"empty operator is eq", Leaf("env", "", "prod"), true},
      {"unknown operator is eq", Leaf("env", "like", "prod"), true},
      {"case-sensitive", Leaf("env", "eq", "Prod"), false},
      {"neq", Leaf("env", "neq", "dev"), true},
      {"neq on a missing tag", Leaf("zone", "neq", "x"), false},
      {"exists", Leaf("team", "exists"), true},
      {"a field is no tag", Leaf("only_field", "exists"), false},
      {"not_exists on a field", Leaf("only_field", "not_exists"), true},
      {"a field hides a later tag", Leaf("shadow", "exists"), false},
      {"any holds",
       Group("any", {Leaf("env", "eq", "dev"), Leaf("team", "eq", "core")}),
       true},
      {"any without a holding child", Group("any", {Leaf("env", "eq", "dev")}),
       false},
      {"all", Group("all", {Leaf("env", "eq", "prod"), Leaf("team", "exists")}),
       true},
      {"all with a failing child",
       Group("all", {Leaf("env", "eq", "prod"), Leaf("zone", "exists")}),
       false},
      {"other match", Group("one", {Leaf("env", "eq", "prod")}), false},
      {"group without children is a leaf on its tag", lone, true},
      {"nested",
       Group("any", {Group("all", {Leaf("zone", "not_exists"),
                                   Leaf("env", "neq", "dev")})}),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Matches(kvs, c.c), c.want);
  }
}

}  // namespace
}  // namespace quorvane::engine
