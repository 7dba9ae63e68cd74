/*
 * Checks both ways of reading an export request, over trace, log and metric messages. The JSON
 * tests parse literal bodies and look at the size and content of the identifier bytes; the refusal
 * table feeds bodies that must give an error; the last test sends a message through the binary
 * form and back.
 */
#include "src/otlp/request.h"

#include <gtest/gtest.h>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quorvane::otlp {
namespace {

using ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;
using ::opentelemetry::proto::collector::metrics::v1::
    ExportMetricsServiceRequest;
using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

TEST(UnmarshalJSON, HexIdentifiersBecomeBytes) {
  ExportTraceServiceRequest req;
  // The span's trace id is in upper case and the link's in lower case, and both must decode. The
  // empty parentSpanId must stay empty, and the link shows that identifiers in nested arrays are
  // reached.
  ASSERT_TRUE(UnmarshalJSON(R"({"resourceSpans":[{"scopeSpans":[{"spans":[{
      "traceId":"5B8EFFF798038103D269B633813FC60C",
      "spanId":"eee19b7ec3c1b174","parentSpanId":"",
      "startTimeUnixNano":"1544712660000000000","kind":2,
      "links":[{"traceId":"5b8efff798038103d269b633813fc60c",
                "spanId":"eee19b7ec3c1b173"}]}]}]}]})",
                            &req)
                  .ok());
  const auto& span = req.resource_spans(0).scope_spans(0).spans(0);
  // 32 hex digits are 16 bytes. Had the mapping read the same text as base64, it would have come
  // to 24, so the size alone shows that the rewrite ran. The byte checks pin the order at both
  // ends: 5b first, 74 last.
  EXPECT_EQ(span.trace_id().size(), 16u);
  EXPECT_EQ(static_cast<unsigned char>(span.trace_id()[0]), 0x5b);
  EXPECT_EQ(span.span_id().size(), 8u);
  EXPECT_EQ(static_cast<unsigned char>(span.span_id()[7]), 0x74);
  EXPECT_TRUE(span.parent_span_id().empty());
  EXPECT_EQ(span.start_time_unix_nano(), 1544712660000000000u);
  EXPECT_EQ(span.links(0).span_id().size(), 8u);
}

TEST(UnmarshalJSON, LogAndExemplarIdentifiers) {
  ExportLogsServiceRequest logs;
  // One record mixes the two spellings, trace_id and spanId; both must be rewritten.
  ASSERT_TRUE(UnmarshalJSON(R"({"resourceLogs":[{"scopeLogs":[{"logRecords":[
      {"trace_id":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708",
       "body":{"stringValue":"hi"}}]}]}]})",
                            &logs)
                  .ok());
  EXPECT_EQ(logs.resource_logs(0).scope_logs(0).log_records(0).trace_id().size(),
            16u);
  // Exemplars lie several arrays and objects deep, below a gauge's data points, so the rewrite has
  // to descend through members that are not identifiers.
  ExportMetricsServiceRequest metrics;
  ASSERT_TRUE(UnmarshalJSON(R"({"resourceMetrics":[{"scopeMetrics":[{"metrics":[
      {"name":"m","gauge":{"dataPoints":[{"asInt":"3","exemplars":[
        {"traceId":"0102030405060708090a0b0c0d0e0f10","spanId":"0102030405060708"}
      ]}]}}]}]}]})",
                            &metrics)
                  .ok());
  EXPECT_EQ(metrics.resource_metrics(0)
                .scope_metrics(0)
                .metrics(0)
                .gauge()
                .data_points(0)
                .exemplars(0)
                .span_id()
                .size(),
            8u);
}

TEST(Unmarshal, Refusals) {
  // The deep body nests 200 arrays against a limit of 64. In the last row '{' (0x7b) reads as the
  // start of a group in field 15, and '"' (0x22) as a field whose length byte 'r' is 114, far past
  // the end of the 22-byte body.
  struct Case {
    const char* label;
    bool json;
    std::string body;
  } cases[] = {
      {"unknown member", true, R"({"resourceMetrics":[],"extra":1})"},
      {"unknown nested member", true,
       R"({"resourceMetrics":[{"resource":{"color":"red"}}]})"},
      {"not JSON", true, "{"},
      {"too deep", true, std::string(200, '[') + std::string(200, ']')},
      {"JSON as protobuf", false, R"({"resourceMetrics":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh message for each row, so nothing left by an earlier body can affect the next.
    ExportMetricsServiceRequest req;
    base::Error err = c.json ? UnmarshalJSON(c.body, &req)
                             : UnmarshalProto(c.body, &req);
    EXPECT_FALSE(err.ok());
  }
}

TEST(UnmarshalProto, RoundTrip) {
  ExportMetricsServiceRequest req;
  req.add_resource_metrics()->add_scope_metrics()->add_metrics()->set_name("m");
  ExportMetricsServiceRequest back;
  ASSERT_TRUE(UnmarshalProto(req.SerializeAsString(), &back).ok());
  EXPECT_EQ(back.resource_metrics(0).scope_metrics(0).metrics(0).name(), "m");
}

}  // namespace
}  // namespace quorvane::otlp
