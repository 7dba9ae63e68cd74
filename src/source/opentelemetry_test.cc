// OTLP over HTTP through the push intake of the `opentelemetry` kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/base/io.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/source/adapter.h"
#include "src/source/push.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

namespace metrics_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_v1 = ::opentelemetry::proto::collector::trace::v1;

// One gauge point. The integer and the time are quoted because the protobuf JSON mapping writes
// 64-bit integers as strings. The same text also serves as a malformed body when it is sent under
// the protobuf content type.
constexpr std::string_view kMetricsJson =
    R"({"resourceMetrics":[{"resource":{"attributes":[
        {"key":"service.name","value":{"stringValue":"shop"}}]},
      "scopeMetrics":[{"metrics":[{"name":"up","gauge":{"dataPoints":[
        {"asInt":"1","timeUnixNano":"1000"}]}}]}]}]})";

// Decodes what a batch would store. A batch without data is decoded as empty text. EXPECT is used
// because a fatal assertion cannot return from a function with a result, so after a failure the
// caller still gets whatever was decoded.
std::vector<point::Point> StoredPoints(const model::Batch& b) {
  std::vector<point::Point> pts;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  EXPECT_TRUE(dec->Decode(b.data.value_or(""), &pts).ok());
  return pts;
}

struct Sent {
  PushResult result;
  std::vector<model::Batch> batches;
};

// Every call builds a new recorder and adapter, so the returned batches belong to this one
// request. The request holds only a pointer to the reader, which must stay alive until HTTP
// returns. Paths are given without a leading slash.
Sent Push(std::string path, std::string content_type, std::string body) {
  Recorder rec;
  Adapter a = rec.Make("opentelemetry", R"({"token":"t"})");
  base::StringReader r(body);
  PushRequest req;
  req.path = std::move(path);
  req.headers.emplace_back("Content-Type", std::move(content_type));
  req.body = &r;
  Sent s;
  s.result = a.HTTP(req);
  s.batches = std::move(rec.batches);
  return s;
}

// Runs accepted and rejected requests through one table. A rejected case must leave no batch at
// all, and an accepted one exactly one metric batch with one point.
TEST(OtlpHttpTest, PathContentTypeAndSchema) {
  metrics_v1::ExportMetricsServiceRequest proto;
  // Makes the resource present but without attributes, so this case has no service.name, unlike
  // the JSON one.
  proto.add_resource_metrics()->mutable_resource();
  auto* m = proto.mutable_resource_metrics(0)->add_scope_metrics()->add_metrics();
  m->set_name("up");
  m->mutable_gauge()->add_data_points()->set_as_double(1);
  struct Case {
    const char* label;
    std::string path;
    std::string type;
    std::string body;
    std::string error;  // empty: accepted with one metric batch
  } cases[] = {
      {"json", "v1/metrics", "application/json", std::string(kMetricsJson), ""},
      {"protobuf", "metrics", "application/x-protobuf",
       proto.SerializeAsString(), ""},
      {"path without final s", "v1/log", "application/json", "{}",
       "OTLP 路径应为 v1/logs、v1/metrics 或 v1/traces"},
      {"json sent as protobuf", "v1/metrics", "application/x-protobuf",
       std::string(kMetricsJson), "protobuf: invalid wire-format data"},
      {"unknown member", "v1/metrics", "application/json",
       R"({"resourceMetrics":[],"color":"red"})", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sent s = Push(c.path, c.type, c.body);
    if (!c.error.empty()) {
      EXPECT_FALSE(s.result.error.ok());
      // "*" accepts any message: the case then only requires that the request fails and stores
      // nothing.
      if (c.error != "*") {
        EXPECT_EQ(s.result.error.message(), c.error);
      }
      EXPECT_TRUE(s.batches.empty());
      continue;
    }
    ASSERT_TRUE(s.result.error.ok()) << s.result.error.message();
    EXPECT_EQ(s.result.reply.value_or(""), "{}");
    ASSERT_EQ(s.batches.size(), 1u);
    // The stored format is protobuf whichever encoding the request used; the JSON case is
    // converted as well.
    EXPECT_EQ(s.batches[0].format, "protobuf");
    EXPECT_EQ(s.batches[0].category, "metric");
    std::vector<point::Point> pts = StoredPoints(s.batches[0]);
    ASSERT_EQ(pts.size(), 1u);
    // The point takes this name in both accepted cases, with and without a service.name. It is not
    // the metric's name, "up".
    EXPECT_EQ(pts[0].Name(), "otel_service");
  }
}

// A request without records is a success with the usual reply, yet no empty batch is emitted for
// it.
TEST(OtlpHttpTest, EmptyRequestStoresNothingAndSucceeds) {
  Sent s = Push("v1/logs", "application/json", "{}");
  EXPECT_TRUE(s.result.error.ok());
  EXPECT_EQ(s.result.reply.value_or(""), "{}");
  EXPECT_TRUE(s.batches.empty());
}

// The generic protobuf JSON mapping reads bytes as base64, while OTLP writes these two identifiers
// in hex. The 32 digits of the trace id are 16 bytes; taken as base64 they would give 24. The
// content type also carries a charset parameter, which must not prevent the JSON match.
TEST(OtlpHttpTest, JsonTraceIdentifiersAreHex) {
  Sent s = Push("v1/traces", "application/json; charset=utf-8",
                R"({"resourceSpans":[{"scopeSpans":[{"spans":[{
                  "traceId":"5b8efff798038103d269b633813fc60c",
                  "spanId":"eee19b7ec3c1b174","name":"a"}]}]},
                  {"scopeSpans":[{"spans":[{"name":"b"}]}]}]})");
  ASSERT_TRUE(s.result.error.ok()) << s.result.error.message();
  ASSERT_EQ(s.batches.size(), 1u);
  EXPECT_EQ(s.batches[0].category, "tracing");
  std::vector<point::Point> pts = StoredPoints(s.batches[0]);
  // Two resource entries in one request end up in one batch, in request order. The second span has
  // no identifiers, and its name is found in the "resource" field.
  ASSERT_EQ(pts.size(), 2u);
  EXPECT_EQ(pts[0].GetS("trace_id").value_or(""),
            "5b8efff798038103d269b633813fc60c");
  EXPECT_EQ(pts[0].GetS("span_id").value_or(""), "eee19b7ec3c1b174");
  EXPECT_EQ(pts[1].GetS("resource").value_or(""), "b");
}

}  // namespace
}  // namespace quorvane::source
