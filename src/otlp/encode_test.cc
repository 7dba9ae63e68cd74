/*
 * Checks the encoder through its public functions: points are built by hand, turned into requests,
 * and the resulting messages are read back member by member. Most of the request checks cast the
 * message that Request returns, while the log test goes through Encode and parses the bytes again.
 * Tag and Pt build the input, and the shared identifiers are valid ones that the refusal cases
 * replace where they need a bad one. The last test gives Rejected good, empty and undecodable
 * answers.
 */
#include "src/otlp/encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/point/kvs.h"

namespace quorvane::otlp {
namespace {

namespace trace_v1 = opentelemetry::proto::collector::trace::v1;
namespace metrics_v1 = opentelemetry::proto::collector::metrics::v1;
namespace logs_v1 = opentelemetry::proto::collector::logs::v1;

// Makes an ordinary text KV and then sets is_tag, the flag by which the encoder tells tags from
// fields.
point::Field Tag(std::string key, std::string value) {
  point::Field f = point::NewKV(std::move(key), std::move(value));
  f.is_tag = true;
  return f;
}

// The time is written straight into the protobuf, in nanoseconds, so a test can choose one that is
// refused, such as -1.
point::Point Pt(std::string name, point::KVs kvs, int64_t time = 1000) {
  point::Point p;
  p.SetName(std::move(name));
  p.KVs() = std::move(kvs);
  p.PBPoint().time = time;
  return p;
}

// 32 digits for 16 bytes, with both letter cases so that the decoder has to accept either.
const std::string kTrace = "0123456789abcdef0123456789ABCDEF";
const std::string kSpan = "00f067aa0ba902b7";

// Six KVs give three metrics: the two tags are skipped and the text note has no numeric value,
// which leaves value, usage and big.
TEST(OtlpEncodeTest, MetricsAreGaugesOfNumericFields) {
  const std::vector<point::Point> pts = {
      Pt("cpu", {Tag("host", "h1"), Tag("service", "api"),
                 point::NewKV("value", int64_t{3}), point::NewKV("usage", 0.5),
                 point::NewKV("note", "x"), point::NewKV("big", uint64_t{7})})};
  auto req = Request("metric", pts, 0);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->signal, "metrics");
  const auto& m = dynamic_cast<const metrics_v1::ExportMetricsServiceRequest&>(
      *req->message);
  ASSERT_EQ(m.resource_metrics_size(), 1);
  const auto& rm = m.resource_metrics(0);
  ASSERT_EQ(rm.resource().attributes_size(), 2);
  // The point lists host first, yet service.name leads, because the encoder fixes the order of the
  // two.
  EXPECT_EQ(rm.resource().attributes(0).key(), "service.name");
  EXPECT_EQ(rm.resource().attributes(1).value().string_value(), "h1");
  EXPECT_EQ(rm.scope_metrics(0).scope().name(), "quorvane");
  const auto& ms = rm.scope_metrics(0).metrics();
  ASSERT_EQ(ms.size(), 3);
  EXPECT_EQ(ms[0].name(), "cpu");
  EXPECT_EQ(ms[0].gauge().data_points(0).as_int(), 3);
  EXPECT_EQ(ms[0].gauge().data_points(0).time_unix_nano(), 1000u);
  // The host and service tags appear here again, besides the resource.
  EXPECT_EQ(ms[0].gauge().data_points(0).attributes_size(), 2);
  EXPECT_EQ(ms[1].name(), "cpu.usage");
  EXPECT_EQ(ms[1].gauge().data_points(0).as_double(), 0.5);
  EXPECT_EQ(ms[2].name(), "cpu.big");
  // An unsigned 7 is not a signed integer KV, so it is sent as a double.
  EXPECT_EQ(ms[2].gauge().data_points(0).as_double(), 7.0);
}

// Each case breaks one rule and keeps the rest valid, so the message tells which check refused the
// request.
TEST(OtlpEncodeTest, Refusals) {
  const point::KVs ids = {point::NewKV("trace_id", kTrace),
                          point::NewKV("span_id", kSpan)};
  // Works on a fresh copy of the valid identifiers, so one case cannot affect the next.
  auto with = [&](point::KVs extra) {
    point::KVs kvs = ids;
    for (auto& f : extra) kvs.push_back(std::move(f));
    return kvs;
  };
  struct Case {
    std::string name, category;
    std::vector<point::Point> points;
    std::string_view message;
  };
  // The boolean in the first case must not count as a number. The short trace id has 32 characters
  // with its prefix but only 15 bytes of digits, and the parent "00" is one byte, unlike the lone
  // "0" of a root.
  const std::vector<Case> cases = {
      {"no numbers",
       "metric",
       {Pt("a", {point::NewKV("s", "x"), point::NewKV("b", true)})},
       kNoMetrics},
      {"before epoch", "logging", {Pt("a", {}, -1)}, kBeforeEpoch},
      {"unknown category", "object", {Pt("a", {})}, kUnsupportedCategory},
      {"short trace id",
       "tracing",
       {Pt("s", {point::NewKV("trace_id", "0x" + kTrace.substr(2)),
                 point::NewKV("span_id", kSpan)})},
       kBadTraceID},
      {"bad span id",
       "tracing",
       {Pt("s",
           {point::NewKV("trace_id", kTrace), point::NewKV("span_id", "zz")})},
       kBadSpanID},
      {"bad parent",
       "tracing",
       {Pt("s", with({point::NewKV("parent_id", "00")}))},
       kBadParentID},
      {"negative duration",
       "tracing",
       {Pt("s", with({point::NewKV("duration", int64_t{-1})}))},
       kNegativeDuration},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = Request(c.category, c.points, 0);
    ASSERT_FALSE(req.ok());
    EXPECT_EQ(req.error().message(), c.message);
  }
}

// Spans as the OTLP intake writes them: microsecond durations, "0" for a
// root span's parent and the span name under "resource".
TEST(OtlpEncodeTest, IntakeSpansTravelBackIntact) {
  // The second point takes the other branches: a real parent identifier, no key for the name and a
  // duration that is not an integer.
  const std::vector<point::Point> pts = {
      Pt("otel",
         {Tag("service", "api"), point::NewKV("trace_id", "0x" + kTrace),
          point::NewKV("span_id", kSpan), point::NewKV("parent_id", "0"),
          point::NewKV("resource", "GET /"),
          point::NewKV("duration", int64_t{250000})},
         5'000'000'000),
      Pt("plain",
         {point::NewKV("trace_id", kTrace), point::NewKV("span_id", kSpan),
          point::NewKV("parent_id", kSpan), point::NewKV("duration", 9.5)})};
  auto req = Request("tracing", pts, 0);
  ASSERT_TRUE(req.ok()) << req.error().message();
  EXPECT_EQ(req->signal, "traces");
  const auto& t =
      dynamic_cast<const trace_v1::ExportTraceServiceRequest&>(*req->message);
  ASSERT_EQ(t.resource_spans_size(), 2);
  const auto& root = t.resource_spans(0).scope_spans(0).spans(0);
  // The prefix is gone and the 32 digits have become 16 raw bytes.
  EXPECT_EQ(root.trace_id().size(), 16u);
  EXPECT_EQ(root.parent_span_id(), "");
  EXPECT_EQ(root.name(), "GET /");
  EXPECT_EQ(root.kind(), 1);
  // 250000 microseconds times 1000.
  EXPECT_EQ(root.end_time_unix_nano() - root.start_time_unix_nano(),
            250'000'000u);
  // One tag and five fields: the identifiers, the name and the duration remain attributes after
  // being read into the span.
  EXPECT_EQ(root.attributes_size(), 1 + 5);
  const auto& child = t.resource_spans(1).scope_spans(0).spans(0);
  EXPECT_EQ(child.name(), "plain");
  EXPECT_EQ(child.parent_span_id().size(), 8u);
  // The double 9.5 is not taken as a duration, so it counts as 0.
  EXPECT_EQ(child.end_time_unix_nano(), child.start_time_unix_nano());
}

TEST(OtlpEncodeTest, LogsCarryMessageAndAttributes) {
  const std::vector<point::Point> pts = {
      Pt("app", {Tag("host", "h"), point::NewKV("message", "hello"),
                 point::NewKV("n", uint64_t{18446744073709551615u})})};
  auto enc = Encode("logging", pts, 77);
  ASSERT_TRUE(enc.ok());
  EXPECT_EQ(enc->signal, "logs");
  logs_v1::ExportLogsServiceRequest req;
  ASSERT_TRUE(req.ParseFromString(enc->body));
  const auto& rec = req.resource_logs(0).scope_logs(0).log_records(0);
  EXPECT_EQ(rec.body().string_value(), "hello");
  EXPECT_EQ(rec.observed_time_unix_nano(), 77u);
  // host, message and n; the message is there although it is also the body.
  ASSERT_EQ(rec.attributes_size(), 3);
  // Index 2 is n, since tags precede fields. The largest unsigned value does not fit an int64 and
  // so arrives as decimal text.
  EXPECT_EQ(rec.attributes(2).value().string_value(), "18446744073709551615");
}

TEST(OtlpEncodeTest, RejectedCounts) {
  logs_v1::ExportLogsServiceResponse partial;
  partial.mutable_partial_success()->set_rejected_log_records(3);
  EXPECT_EQ(Rejected("logging", partial.SerializeAsString()).value(), 3);
  EXPECT_EQ(Rejected("metric", "").value(), 0);
  // These bytes would not decode, but an unknown category returns before parsing.
  EXPECT_EQ(Rejected("object", "\xff").value(), 0);
  // Both bytes have the varint continuation bit set, so the first tag never ends and parsing
  // fails.
  auto bad = Rejected("tracing", "\xff\xff");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), kBadAnswer);
}

}  // namespace
}  // namespace quorvane::otlp
