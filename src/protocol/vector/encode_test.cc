/*
 * Checks how points become a Vector push request, using Request and FillValue alone. Tag and Pt
 * build small points; the tests encode them and read the resulting messages field by field. The
 * metric tests cover gauge names, tags, timestamps and refusals, the log and trace tests cover the
 * shared field map, and the last test covers the kind picked for a single value. Cases in a loop
 * carry a label that SCOPED_TRACE adds to a failure, so the broken case can be told from the rest.
 */
#include "src/protocol/vector/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/point/kvs.h"

namespace quorvane::protocol::vector {
namespace {

// The tag flag is set after the field is built; it decides whether a metric carries the text as a
// tag or drops it.
point::Field Tag(std::string key, std::string value) {
  point::Field f = point::NewKV(std::move(key), std::move(value));
  f.is_tag = true;
  return f;
}

// `time` is in nanoseconds since 1970: the default 1'500'000'000 is expected back as 1 second and
// 500'000'000 nanoseconds.
point::Point Pt(std::string name, point::KVs kvs,
                int64_t time = 1'500'000'000) {
  point::Point p;
  p.SetName(std::move(name));
  p.KVs() = std::move(kvs);
  p.PBPoint().time = time;
  return p;
}

TEST(VectorEncodeTest, MetricPointGivesOneAbsoluteGaugePerNumericField) {
  const std::vector<point::Point> pts = {
      Pt("cpu", {Tag("host", "a"), point::NewKV("value", int64_t{3}),
                 point::NewKV("idle", 0.5), point::NewKV("note", "x"),
                 Tag("empty", "")})};
  auto req = Request("metric", pts);
  ASSERT_TRUE(req.ok()) << req.error().message();
  // Five fields give two events: the two tags go onto each gauge, and the text field `note` is
  // dropped.
  ASSERT_EQ(req->events_size(), 2);
  // A field called `value` takes the bare point name; another field's name is appended to it, so
  // `idle` of `cpu` becomes `cpu_idle`.
  const std::vector<std::pair<std::string, double>> want = {{"cpu", 3},
                                                            {"cpu_idle", 0.5}};
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].first);
    const ::event::Metric& m = req->events(i).metric();
    EXPECT_EQ(m.name(), want[i].first);
    EXPECT_EQ(m.kind(), ::event::Metric::Absolute);
    EXPECT_EQ(m.gauge().value(), want[i].second);
    EXPECT_EQ(m.timestamp().seconds(), 1);
    EXPECT_EQ(m.timestamp().nanos(), 500'000'000);
    // Tags are expected in `tags_v2` alone, where a key holds a list of values and a value can be
    // told apart from a missing one.
    EXPECT_TRUE(m.tags_v1().empty());
    ASSERT_EQ(m.tags_v2().size(), 2u);
    ASSERT_EQ(m.tags_v2().at("host").values_size(), 1);
    EXPECT_EQ(m.tags_v2().at("host").values(0).value(), "a");
    // An empty tag value is present, not absent.
    EXPECT_TRUE(m.tags_v2().at("empty").values(0).has_value());
    EXPECT_TRUE(m.namespace_().empty());
  }
}

TEST(VectorEncodeTest, GaugeBoundsAndRefusals) {
  // 2^53 is 9007199254740992. A double holds every integer up to that magnitude, but 2^53+1 has no
  // double of its own, so a gauge would carry a different number.
  constexpr int64_t k53 = int64_t{1} << 53;
  struct Case {
    std::string label, category;
    std::vector<point::Point> points;
    std::string_view error;  // empty: accepted
  };
  // The bound applies to integers only: 1e300 is far above 2^53 yet accepted, since it already is
  // a double. A request with text alone is refused, but one numeric field in one of its points is
  // enough. The category is refused only when there is a point to encode, so "object" without
  // points passes.
  const std::vector<Case> cases = {
      {"2^53", "metric", {Pt("m", {point::NewKV("value", k53)})}, ""},
      {"-2^53", "metric", {Pt("m", {point::NewKV("value", -k53)})}, ""},
      {"2^53+1", "metric", {Pt("m", {point::NewKV("value", k53 + 1)})},
       kInexactGauge},
      {"unsigned 2^53+1",
       "metric",
       {Pt("m", {point::NewKV("value", uint64_t{k53 + 1})})},
       kInexactGauge},
      {"1e300", "metric", {Pt("m", {point::NewKV("value", 1e300)})}, ""},
      {"infinite",
       "metric",
       {Pt("m", {point::NewKV("value",
                              std::numeric_limits<double>::infinity())})},
       kNonFiniteGauge},
      {"only text", "metric", {Pt("m", {point::NewKV("s", "x")})}, kNoMetrics},
      {"text and one number",
       "metric",
       {Pt("m", {point::NewKV("s", "x")}),
        Pt("n", {point::NewKV("v", int64_t{1})})},
       ""},
      {"no points", "metric", {}, ""},
      {"other category", "object", {Pt("m", {})}, kUnsupportedCategory},
      {"other category, no points", "object", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto req = Request(c.category, c.points);
    if (c.error.empty()) {
      EXPECT_TRUE(req.ok()) << req.error().message();
    } else {
      ASSERT_FALSE(req.ok());
      EXPECT_EQ(req.error().message(), c.error);
    }
  }
  // The text-only point `m` adds no event and leaves no gap, so index 0 is already the gauge of
  // `n`.
  EXPECT_EQ(Request("metric", std::vector<point::Point>{
                                  Pt("m", {point::NewKV("s", "x")}),
                                  Pt("n", {point::NewKV("v", int64_t{1})})})
                ->events(0)
                .metric()
                .name(),
            "n_v");
}

TEST(VectorEncodeTest, LogAndTraceEventsCarryTagsAndFields) {
  // `dup` is both a tag and a field, to show that the field wins. 18446744073709551615 is the
  // largest uint64 and does not fit int64, and a time of -1 is one nanosecond before 1970.
  const std::vector<point::Point> pts = {
      Pt("app",
         {Tag("service", "api"), Tag("dup", "tag"), point::NewKV("dup", "field"),
          point::NewKV("message", "hello"),
          point::NewKV("n", uint64_t{18446744073709551615u}),
          point::NewKV("i", int64_t{-4}), point::NewKV("ok", true)},
         -1)};
  for (const std::string category : {"logging", "tracing"}) {
    SCOPED_TRACE(category);
    auto req = Request(category, pts);
    ASSERT_TRUE(req.ok()) << req.error().message();
    ASSERT_EQ(req->events_size(), 1);
    const ::event::EventWrapper& e = req->events(0);
    // A log holds the map inside its single value and a trace holds it directly; past this choice
    // the same checks serve both.
    const auto& fields = category == "logging"
                             ? e.log().value().map().fields()
                             : e.trace().fields();
    if (category == "logging") {
      EXPECT_TRUE(e.log().fields().empty());
    }
    EXPECT_EQ(fields.at("service").raw_bytes(), "api");
    EXPECT_EQ(fields.at("dup").raw_bytes(), "field");
    EXPECT_EQ(fields.at("message").raw_bytes(), "hello");
    EXPECT_EQ(fields.at("n").raw_bytes(), "18446744073709551615");
    EXPECT_EQ(fields.at("i").integer(), -4);
    EXPECT_TRUE(fields.at("ok").boolean());
    EXPECT_EQ(fields.at("measurement").raw_bytes(), "app");
    // Before 1970: negative seconds, non-negative nanoseconds.
    EXPECT_EQ(fields.at("timestamp").timestamp().seconds(), -1);
    // -1 * 1'000'000'000 + 999'999'999 gives back the -1 of the point.
    EXPECT_EQ(fields.at("timestamp").timestamp().nanos(), 999'999'999);
    // Six distinct names, with `dup` counted once, plus `measurement` and `timestamp`.
    EXPECT_EQ(fields.size(), 8u);
  }
}

TEST(VectorEncodeTest, OwnTimestampAndMeasurementFieldsWin) {
  // The entries the encoder adds give way to fields of the same name, and those keep their own
  // type: `timestamp` is the integer 7 here, not a time.
  const std::vector<point::Point> pts = {
      Pt("app", {point::NewKV("timestamp", int64_t{7}),
                 point::NewKV("measurement", "mine")})};
  auto req = Request("logging", pts);
  ASSERT_TRUE(req.ok());
  const auto& fields = req->events(0).log().value().map().fields();
  EXPECT_EQ(fields.at("timestamp").integer(), 7);
  EXPECT_EQ(fields.at("measurement").raw_bytes(), "mine");
}

TEST(VectorEncodeTest, ValueKinds) {
  struct Case {
    std::string label;
    point::Value in;
    ::event::Value::KindCase kind;
    std::string raw;  // for raw_bytes
  };
  // 9223372036854775807 is the int64 maximum and stays an integer; one more goes out as decimal
  // text.
  const std::vector<Case> cases = {
      {"int64", int64_t{-5}, ::event::Value::kInteger, ""},
      {"uint64 max int64", uint64_t{9223372036854775807u},
       ::event::Value::kInteger, ""},
      {"uint64 above", uint64_t{9223372036854775808u},
       ::event::Value::kRawBytes, "9223372036854775808"},
      {"nan", std::nan(""), ::event::Value::kFloat, ""},
      {"bool", false, ::event::Value::kBoolean, ""},
      {"bytes", point::Bytes{"\x01\x02"}, ::event::Value::kRawBytes,
       "\x01\x02"},
      {"list", point::List{int64_t{1}, int64_t{2}}, ::event::Value::kRawBytes,
       "[1 2]"},
      {"nothing", point::Value(), ::event::Value::kRawBytes, "<nil>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::event::Value out;
    FillValue(c.in, &out);
    EXPECT_EQ(out.kind_case(), c.kind);
    // Content is compared for raw bytes only. The other cases check the kind alone, which also
    // avoids comparing NaN, unequal even to itself.
    if (c.kind == ::event::Value::kRawBytes) {
      EXPECT_EQ(out.raw_bytes(), c.raw);
    }
  }
}

}  // namespace
}  // namespace quorvane::protocol::vector
