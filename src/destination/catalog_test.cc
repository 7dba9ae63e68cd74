/*
 * Pins the destination catalogue as the console and the senders see it: row order, selected row
 * contents, lookup, category matching and the JSON text. The tests read the real catalogue through
 * its public functions, with no fixture and no network. Tables of cases run under SCOPED_TRACE, so
 * a failure names the row it came from. Adding, removing or moving a kind means editing the
 * ordered list, and also the row count and the row positions that the JSON test holds.
 */
#include "src/destination/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"

namespace quorvane::destination {
namespace {

TEST(CatalogTest, RowsInConsoleOrder) {
  const std::vector<std::string> want = {
      "vossmere",
      "http",
      "elasticsearch",
      "opensearch",
      "loki",
      "splunk_hec",
      "prometheus_remote_write",
      "opentelemetry_http",
      "opentelemetry_grpc",
      "vector",
      "influxdb",
      "clickhouse",
      "postgresql",
      "mongodb",
      "kafka",
      "amqp",
      "mqtt",
      "nats",
      "redis",
      "pulsar",
      "gcp_pubsub",
      "aws_s3",
      "aws_sqs",
      "aws_cloudwatch_logs",
      "azure_blob",
      "gcp_cloud_storage",
      "gcp_stackdriver_logs",
      "websocket",
      "socket",
      "syslog",
  };
  // Comparing whole vectors checks length and order together, so an extra, missing or swapped kind
  // fails here even when every single row is right.
  std::vector<std::string> got;
  for (const Descriptor& d : Catalog()) got.push_back(d.type);
  EXPECT_EQ(got, want);
}

TEST(CatalogTest, SelectedRows) {
  struct Case {
    const char* type;
    const char* name;
    const char* group;
    std::vector<std::string> signals;
    std::vector<std::string> required;
    const char* defaults;
  } cases[] = {
      {"vossmere", "Vossmere", "观测平台", {"*"}, {"url", "token"}, "{}"},
      {"http",
       "HTTP",
       "网络协议",
       {"*"},
       {"url"},
       R"({"compression":"none","encoding":"ndjson","method":"POST"})"},
      {"loki",
       "Grafana Loki",
       "观测平台",
       {"logging"},
       {"url"},
       R"({"label_keys":"host,service,source_type"})"},
      {"opentelemetry_grpc",
       "OTLP gRPC",
       "观测平台",
       {"logging", "metric", "tracing"},
       {"url"},
       R"({"compression":"none","max_receive_bytes":4194304,)"
       R"("url":"http://127.0.0.1:4317"})"},
      {"influxdb",
       "InfluxDB",
       "数据库",
       {"metric"},
       {"url"},
       R"({"api_version":"v2","bucket":"","database":"","org":""})"},
      {"mongodb",
       "MongoDB",
       "数据库",
       {"*"},
       {"url", "database", "collection"},
       R"({"collection":"events","database":"quorvane"})"},
      {"nats",
       "NATS",
       "消息系统",
       {"*"},
       {"url", "subject"},
       R"({"encoding":"ndjson","jetstream":false,"subject":"quorvane"})"},
      {"aws_cloudwatch_logs",
       "AWS CloudWatch Logs",
       "云服务",
       {"logging"},
       {"region", "log_group_name", "log_stream_name"},
       R"({"log_group_name":"/tarnlet/logs","log_stream_name":"tarnlet",)"
       R"("region":"us-east-1"})"},
      {"syslog",
       "Syslog",
       "网络协议",
       {"logging"},
       {"address"},
       R"({"address":"127.0.0.1:514","facility":1,"transport":"tcp"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const Descriptor* d = Lookup(c.type);
    // Stops the test before the pointer is used; the remaining cases are then not run.
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->group, c.group);
    EXPECT_EQ(d->signals, c.signals);
    EXPECT_EQ(d->required, c.required);
    // Defaults are compared as JSON text, which also pins the value types: 4194304 must be a
    // number and false a boolean, not strings. Keys come out sorted, so the expected text has to
    // list them alphabetically, for example compression, encoding, method.
    base::Result<std::string> defaults = base::json::Marshal(d->defaults);
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(*defaults, c.defaults);
    EXPECT_FALSE(d->docs.empty());
  }
}

// The upper-case and trailing-space spellings are near misses of a real key; they would start to
// match if lookup ever folded case or trimmed its argument.
TEST(CatalogTest, LookupIsExact) {
  EXPECT_NE(Lookup("http"), nullptr);
  EXPECT_EQ(Lookup("HTTP"), nullptr);
  EXPECT_EQ(Lookup(""), nullptr);
  EXPECT_EQ(Lookup("http "), nullptr);
}

// The cases cover both ways a category can match. The "http" row holds "*", so even a name no row
// lists, or an empty one, is accepted. The "loki" row lists "logging" alone, so "Logging" is
// refused because of its case.
TEST(CatalogTest, AcceptsCategory) {
  struct Case {
    const char* type;
    const char* category;
    bool want;
  } cases[] = {
      {"http", "metric", true},
      {"http", "execution_log", true},
      {"http", "", true},
      {"loki", "logging", true},
      {"loki", "metric", false},
      {"loki", "Logging", false},
      {"prometheus_remote_write", "metric", true},
      {"prometheus_remote_write", "logging", false},
      {"vector", "tracing", true},
      {"vector", "rum", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.category);
    const Descriptor* d = Lookup(c.type);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(AcceptsCategory(*d, c.category), c.want);
  }
}

// What the console receives: 30 objects, every member present and in
// order, empty defaults written as {}.
TEST(CatalogTest, JSON) {
  const std::string text = CatalogJSON();
  base::Result<base::json::Value> doc = base::json::Parse(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_TRUE(doc->is_array());
  ASSERT_EQ(doc->size(), 30u);
  for (size_t i = 0; i < doc->array().size(); ++i) {
    // The trace is one-based: a failure at index 5 is reported as 6, the sixth row of the ordered
    // list above.
    SCOPED_TRACE(i + 1);
    const base::json::Value& row = doc->array()[i];
    ASSERT_TRUE(row.is_object());
    // Seven members here, together with the seven names found below, leave no room for an extra or
    // renamed member. Their order is checked only by the text comparison at the end.
    EXPECT_EQ(row.size(), 7u);
    for (const char* key :
         {"type", "name", "group", "signals", "required", "defaults", "docs"}) {
      EXPECT_NE(row.Find(key), nullptr) << key;
    }
    // Zero-based positions of the rows without defaults: vossmere, splunk_hec,
    // prometheus_remote_write and opentelemetry_http. They shift when a kind is inserted before
    // them.
    const bool empty_defaults = i == 0 || i == 5 || i == 6 || i == 7;
    ASSERT_TRUE(row.Find("defaults")->is_object());
    EXPECT_EQ(row.Find("defaults")->empty(), empty_defaults);
  }
  const std::string first =
      R"([{"type":"vossmere","name":"Vossmere","group":"观测平台",)"
      R"("signals":["*"],"required":["url","token"],"defaults":{},)"
      R"("docs":"/docs/destinations/vossmere"},)";
  // Compares raw text because the lookups by name above cannot show member order. The expected
  // prefix ends in a comma, so it also covers the separator before the second row.
  EXPECT_EQ(text.substr(0, first.size()), first);
}

}  // namespace
}  // namespace quorvane::destination
