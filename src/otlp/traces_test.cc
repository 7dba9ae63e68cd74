/*
 * Checks the points built from small OTLP requests: timing, identifiers, service and source type,
 * exception fields, batching and the rendered message. Most tests fill in a request that holds a
 * single span, convert it and read the fields and tags of the one resulting point. They go through
 * the parsing functions, so the helpers behind these are tested by their effect on the point.
 */
#include "src/otlp/traces.h"

#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace quorvane::otlp {
namespace {

using ::opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

void Attr(Attributes* attrs, const std::string& key, const std::string& v) {
  otlp_common::KeyValue* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(v);
}

void IntAttr(Attributes* attrs, const std::string& key, int64_t v) {
  otlp_common::KeyValue* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_int_value(v);
}

// The member initializers run in declaration order, so req must come before resource, and resource
// before span. Both pointers lead into req; a copied OneSpan would still point into the original's
// request.
struct OneSpan {
  ExportTraceServiceRequest req;
  otlp_trace::ResourceSpans* resource = req.add_resource_spans();
  otlp_trace::Span* span = resource->add_scope_spans()->add_spans();

  // EXPECT does not stop the test, so at() is used: it throws on a missing batch where [] would
  // read past the end. Each call converts the request anew.
  point::Point Only() {
    std::vector<TraceBatch> batches = ParseResourceSpans(req.resource_spans());
    EXPECT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches.at(0).size(), 1u);
    return batches.at(0).at(0);
  }
};

TEST(ParseResourceSpans, TimingIdentifiersAndDefaults) {
  OneSpan s;
  // Fifteen zero bytes before the 1 show that leading zeros are kept: the hex form has 32 digits.
  s.span->set_trace_id(std::string(15, '\0') + "\x01");
  s.span->set_span_id(std::string("\xab\xcd\xef\x01\x02\x03\x04\x05", 8));
  s.span->set_start_time_unix_nano(1'000'000'000);
  s.span->set_end_time_unix_nano(1'250'000'000);
  s.span->set_name("GET /");
  // 9 is not a known span kind, hence the "unspecified" tag below.
  s.span->set_kind(static_cast<otlp_trace::Span::SpanKind>(9));
  point::Point p = s.Only();
  EXPECT_EQ(p.Name(), "tracing");
  EXPECT_EQ(p.GetI("start"), 1000000);
  EXPECT_EQ(p.GetI("duration"), 250000);
  EXPECT_EQ(p.UnixNano(), 1'000'000'000);
  EXPECT_EQ(p.GetS("trace_id").value_or(""),
            "00000000000000000000000000000001");
  EXPECT_EQ(p.GetS("span_id").value_or(""), "abcdef0102030405");
  // The span has no parent ID, and an empty ID gives "0".
  EXPECT_EQ(p.GetS("parent_id").value_or(""), "0");
  EXPECT_EQ(p.GetS("resource").value_or(""), "GET /");
  EXPECT_EQ(p.GetTag("service"), "unknown_service");
  EXPECT_EQ(p.GetTag("span_kind"), "unspecified");
  // No status is set at all here; a status with code 0 gives "ok", as StatusCodes checks.
  EXPECT_EQ(p.GetTag("status"), "info");
  EXPECT_EQ(p.GetTag("source_type"), "custom");
}

TEST(ParseResourceSpans, EndBeforeStartGivesNegativeDuration) {
  OneSpan s;
  s.span->set_start_time_unix_nano(2'000'000);
  s.span->set_end_time_unix_nano(1'000'000);
  // The difference of -1,000,000 ns gives -1000 microseconds.
  EXPECT_EQ(s.Only().GetI("duration"), -1000);
}

TEST(ParseResourceSpans, StatusCodes) {
  struct Case {
    int code;
    const char* want;
  } cases[] = {{0, "ok"}, {1, "ok"}, {2, "error"}, {7, "info"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    OneSpan s;
    s.span->mutable_status()->set_code(
        static_cast<otlp_trace::Status::StatusCode>(c.code));
    EXPECT_EQ(s.Only().GetTag("status"), c.want);
  }
}

TEST(ParseResourceSpans, DatabaseSpan) {
  OneSpan s;
  Attr(s.resource->mutable_resource()->mutable_attributes(), "service.name",
       "shop");
  // This one attribute replaces the service, moves "shop" to base_service, sets the source type
  // and lets server.address become db_host.
  Attr(s.span->mutable_attributes(), "db.system", "mysql");
  Attr(s.span->mutable_attributes(), "server.address", "db1");
  point::Point p = s.Only();
  EXPECT_EQ(p.GetTag("service"), "mysql");
  EXPECT_EQ(p.GetTag("base_service"), "shop");
  EXPECT_EQ(p.GetTag("source_type"), "db");
  EXPECT_EQ(p.GetTag("db_host"), "db1");
  EXPECT_EQ(p.GetS("db_system").value_or(""), "mysql");
}

TEST(ParseResourceSpans, WebAttributesAndRenderedRest) {
  struct Case {
    const char* label;
    bool with_method;
    const char* source_type;
  } cases[] = {{"status code only", false, "custom"},
               {"with method", true, "web"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OneSpan s;
    s.span->set_trace_id(std::string(16, '\x11'));
    IntAttr(s.span->mutable_attributes(), "http.response.status_code", 404);
    if (c.with_method) Attr(s.span->mutable_attributes(), "http.method", "GET");
    Attr(s.span->mutable_attributes(), "app.user", "ann");
    point::Point p = s.Only();
    EXPECT_EQ(p.GetTag("http_status_code"), "404");
    EXPECT_EQ(p.GetTag("source_type"), c.source_type);
    EXPECT_EQ(p.GetS("http_method").has_value(), c.with_method);
    EXPECT_FALSE(p.GetS("app_user").has_value());
    std::string message(p.GetS("message").value_or(""));
    EXPECT_NE(message.find(R"({"key":"app.user","value":{"stringValue":"ann"}})"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(R"({"key":"trace_id","value":{"stringValue":")" +
                           std::string(32, '1') + "\"}}"),
              std::string::npos)
        << message;
    // Public attributes leave the rendered span.
    EXPECT_EQ(message.find("status_code"), std::string::npos) << message;
    // Identifiers as the mapping writes bytes.
    EXPECT_NE(message.find(R"("traceId":"EREREREREREREREREREREQ==")"),
              std::string::npos)
        << message;
  }
}

TEST(ParseResourceSpans, ExceptionEvent) {
  OneSpan s;
  otlp_trace::Span::Event* e = s.span->add_events();
  // This event name is what makes ParseResourceSpans add the error fields.
  e->set_name("exception");
  Attr(e->mutable_attributes(), "exception.type", "IOError");
  Attr(e->mutable_attributes(), "exception.message", "disk full");
  point::Point p = s.Only();
  EXPECT_EQ(p.GetS("error_type").value_or(""), "IOError");
  EXPECT_EQ(p.GetS("error_message").value_or(""), "disk full");
}

TEST(ParseResourceSpans, OneBatchPerResourceWithSpans) {
  ExportTraceServiceRequest req;
  req.add_resource_spans()->add_scope_spans();  // no spans: no batch
  for (const char* name : {"a", "b"}) {
    req.add_resource_spans()->add_scope_spans()->add_spans()->set_name(name);
  }
  std::vector<TraceBatch> batches = ParseResourceSpans(req.resource_spans());
  // ASSERT stops the test here, because the lines below index both batches.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0][0].GetS("resource").value_or(""), "a");
  EXPECT_EQ(batches[1][0].GetS("resource").value_or(""), "b");
  EXPECT_EQ(ParseResourceSpansFlat(req.resource_spans()).size(), 2u);
}

}  // namespace
}  // namespace quorvane::otlp
