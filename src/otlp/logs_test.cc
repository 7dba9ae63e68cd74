/*
 * Builds OTLP log requests in memory and checks the logging points that ParseLogRequest makes of
 * them. Most tests start from OneRecord, fill the record or its resource through the stored
 * pointers, convert the request's resource list and read fields and tags back from the points. The
 * chunker is also called directly for its edge cases. Table tests name the running row with
 * SCOPED_TRACE, so a failure inside a loop can be placed.
 */
#include "src/otlp/logs.h"

#include <gtest/gtest.h>

#include <string>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"

namespace quorvane::otlp {
namespace {

using ::opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest;

void Attr(Attributes* attrs, const std::string& key, const std::string& v) {
  otlp_common::KeyValue* kv = attrs->Add();
  kv->set_key(key);
  kv->mutable_value()->set_string_value(v);
}

// A request with one resource, one scope and one record.
struct OneRecord {
  // Member initializers run in declaration order, so req must stay first and each pointer must
  // follow the one it is taken from. The pointers refer into req; a copied OneRecord would still
  // point into the request it was copied from.
  ExportLogsServiceRequest req;
  otlp_logs::ResourceLogs* resource = req.add_resource_logs();
  otlp_logs::ScopeLogs* scope = resource->add_scope_logs();
  otlp_logs::LogRecord* record = scope->add_log_records();
};

TEST(ParseLogRequest, NothingFromNothing) {
  ExportLogsServiceRequest req;
  EXPECT_TRUE(ParseLogRequest(req.resource_logs()).empty());
  // A resource with a scope but no record gives no point either, since points come from records
  // alone.
  req.add_resource_logs()->add_scope_logs();
  EXPECT_TRUE(ParseLogRequest(req.resource_logs()).empty());
}

TEST(ParseLogRequest, LongBodySplitsByCharactersOneMillisecondApart) {
  OneRecord r;
  // Two-byte characters, so a byte count would cut differently.
  std::string body;
  for (int i = 0; i < 70000; ++i) body += "é";
  r.record->mutable_body()->set_string_value(body);
  r.record->set_time_unix_nano(5'000'000'000);
  std::vector<point::Point> pts = ParseLogRequest(r.req.resource_logs());
  ASSERT_EQ(pts.size(), 3u);
  // In characters: 70000 = 32768 + 32768 + 4464. Each takes two bytes in UTF-8, hence the doubled
  // sizes below. A cut by bytes would see 140000 of them and give five chunks instead of three.
  const size_t want[] = {32768, 32768, 4464};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(pts[i].GetS("message").has_value());
    EXPECT_EQ(pts[i].GetS("message")->size(), want[i] * 2);
    // Chunk i is stamped i milliseconds after the record's time, so the pieces of one body keep
    // their order when sorted by time.
    EXPECT_EQ(pts[i].UnixNano(), 5'000'000'000 + int64_t(i) * 1'000'000);
  }
}

TEST(ParseLogRequest, BodiesAsText) {
  otlp_common::AnyValue list;
  list.mutable_array_value()->add_values()->set_string_value("a");
  otlp_common::AnyValue d;
  d.set_double_value(1.5);
  otlp_common::AnyValue i;
  i.set_int_value(-7);
  otlp_common::AnyValue bad;
  // The byte 0xff never occurs in valid UTF-8. The expected EF BF BD is U+FFFD, which takes its
  // place.
  bad.set_string_value("a\xff");
  struct Case {
    const char* label;
    const otlp_common::AnyValue* body;
    std::string want;
  } cases[] = {
      {"none", nullptr, ""},
      {"double", &d, "1.500000"},
      {"int", &i, "-7"},
      {"list as one-line text", &list, "values { string_value: \"a\" }"},
      {"invalid UTF-8 replaced", &bad, "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OneRecord r;
    if (c.body != nullptr) *r.record->mutable_body() = *c.body;
    std::vector<point::Point> pts = ParseLogRequest(r.req.resource_logs());
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].GetS("message").value_or("<none>"), c.want);
  }
}

// Numbers 8 and 9, and 16 and 17, sit on either side of a change of status. Number 0 gives
// "unknown" even with a text set, while 30 and -1 lie outside 0..24 and give the text back.
TEST(ParseLogRequest, Status) {
  struct Case {
    int number;
    const char* text;
    const char* want;
  } cases[] = {
      {0, "ERROR", "unknown"}, {1, "", "trace"},  {8, "", "debug"},
      {9, "", "info"},         {16, "", "warn"},  {17, "", "error"},
      {24, "", "fatal"},       {30, "ERROR", "ERROR"}, {-1, "x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    OneRecord r;
    // The enum is open in proto3, so numbers without a named constant, such as 30 and -1, are
    // stored as they are.
    r.record->set_severity_number(
        static_cast<otlp_logs::SeverityNumber>(c.number));
    r.record->set_severity_text(c.text);
    std::vector<point::Point> pts = ParseLogRequest(r.req.resource_logs());
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].GetTag("status"), c.want);
  }
}

TEST(ParseLogRequest, ServiceSourceAndHost) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> attrs;
    bool int_service;
    const char* measurement;
    const char* service;
  } cases[] = {
      {"none", {}, false, "otel_logs", "unSetServiceName"},
      {"service only", {{"service.name", "checkout"}}, false, "checkout",
       "checkout"},
      {"log.source wins the name",
       {{"service.name", "checkout"}, {"log.source", "nginx"}}, false, "nginx",
       "checkout"},
      {"integer service counts as absent", {}, true, "otel_logs",
       "unSetServiceName"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OneRecord r;
    Attributes* attrs = r.resource->mutable_resource()->mutable_attributes();
    for (const auto& [k, v] : c.attrs) Attr(attrs, k, v);
    if (c.int_service) {
      // Attr writes only string values, so the integer service.name is added by hand.
      otlp_common::KeyValue* kv = attrs->Add();
      kv->set_key("service.name");
      kv->mutable_value()->set_int_value(3);
    }
    Attr(attrs, "host.name", "h1");
    std::vector<point::Point> pts = ParseLogRequest(r.req.resource_logs());
    ASSERT_EQ(pts.size(), 1u);
    EXPECT_EQ(pts[0].Name(), c.measurement);
    EXPECT_EQ(pts[0].GetTag("service"), c.service);
    EXPECT_EQ(pts[0].GetTag("host"), "h1");
    // The checker of logging points drops the source key itself.
    EXPECT_FALSE(pts[0].GetS("source").has_value());
  }
}

TEST(ParseLogRequest, AttributesAndIdentifiers) {
  OneRecord r;
  // Only the observed time is set; time_unix_nano stays 0, and the point must fall back to 42.
  r.record->set_observed_time_unix_nano(42);
  // Sixteen zero bytes are expected as the single digit "0", while the span id below keeps the
  // leading zero of each byte.
  r.record->set_trace_id(std::string(16, '\0'));
  r.record->set_span_id(std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
  // The same key on the resource and on the record: the resource's value is the one expected to
  // survive.
  Attr(r.resource->mutable_resource()->mutable_attributes(), "k", "resource");
  Attr(r.record->mutable_attributes(), "k", "record");
  Attr(r.record->mutable_attributes(), "http.method", "GET");
  // The severity is left at 0, which alone would give the status "unknown"; the attribute takes
  // the key instead.
  Attr(r.record->mutable_attributes(), "status", "x");
  otlp_common::KeyValue* kv = r.record->add_attributes();
  kv->set_key("answer");
  kv->mutable_value()->set_int_value(42);
  r.scope->mutable_scope()->set_name("lib");

  std::vector<point::Point> pts = ParseLogRequest(r.req.resource_logs());
  ASSERT_EQ(pts.size(), 1u);
  const point::Point& p = pts[0];
  EXPECT_EQ(p.UnixNano(), 42);
  EXPECT_EQ(p.GetS("trace_id").value_or(""), "0");
  EXPECT_EQ(p.GetS("span_id").value_or(""), "0102030405060708");
  EXPECT_EQ(p.GetS("k").value_or(""), "resource");
  EXPECT_EQ(p.GetS("http_method").value_or(""), "GET");
  EXPECT_EQ(p.GetS("answer").value_or(""), "42");
  EXPECT_EQ(p.GetS("scope_name").value_or(""), "lib");
  // An attribute named status keeps the key as a text field.
  EXPECT_EQ(p.GetS("status").value_or(""), "x");
  EXPECT_EQ(p.GetTag("status"), "");
}

TEST(ChunkStringByRuneLength, Edges) {
  EXPECT_EQ(ChunkStringByRuneLength("", 3), std::vector<std::string>{""});
  // Seven characters by three give 3 + 3 + 1, the last chunk holding the rest.
  EXPECT_EQ(ChunkStringByRuneLength("abcdefg", 3),
            (std::vector<std::string>{"abc", "def", "g"}));
  // A limit of zero or less turns chunking off, and with it the replacement of invalid bytes: 0xff
  // comes back untouched.
  EXPECT_EQ(ChunkStringByRuneLength("a\xff", -1),
            std::vector<std::string>{"a\xff"});
}

}  // namespace
}  // namespace quorvane::otlp
