#include "src/destination/catalog.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "src/base/json/parse.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"

namespace quorvane::destination {
namespace {

// Signals and required keys are comma-separated, without blanks or empty
// elements; defaults are a JSON object.
struct Row {
  std::string_view type;
  std::string_view name;
  std::string_view group;
  std::string_view signals;
  std::string_view required;
  std::string_view defaults;
};

constexpr std::array kRows = {
    Row{"vossmere", "Vossmere", "观测平台", "*", "url,token", "{}"},
    Row{"http", "HTTP", "网络协议", "*", "url",
        R"({"encoding":"ndjson","compression":"none","method":"POST"})"},
    Row{"elasticsearch", "Elasticsearch", "搜索与分析", "*", "url,index",
        R"({"index":"quorvane","bulk_action":"index"})"},
    Row{"opensearch", "OpenSearch", "搜索与分析", "*", "url,index",
        R"({"index":"quorvane","bulk_action":"index"})"},
    Row{"loki", "Grafana Loki", "观测平台", "logging", "url",
        R"({"label_keys":"host,service,source_type"})"},
    Row{"splunk_hec", "Splunk HEC", "观测平台", "logging", "url,token", "{}"},
    Row{"prometheus_remote_write", "Prometheus Remote Write", "观测平台",
        "metric", "url", "{}"},
    Row{"opentelemetry_http", "OpenTelemetry HTTP", "观测平台",
        "logging,metric,tracing", "url", "{}"},
    Row{"opentelemetry_grpc", "OTLP gRPC", "观测平台", "logging,metric,tracing",
        "url",
        R"({"url":"http://127.0.0.1:4317","compression":"none",)"
        R"("max_receive_bytes":4194304})"},
    Row{"vector", "Vector gRPC", "网络协议", "logging,metric,tracing", "url",
        R"({"url":"http://127.0.0.1:6000","compression":"none",)"
        R"("max_receive_bytes":4194304})"},
    Row{"influxdb", "InfluxDB", "数据库", "metric", "url",
        R"({"api_version":"v2","org":"","bucket":"","database":""})"},
    Row{"clickhouse", "ClickHouse", "数据库", "*", "url,table",
        R"({"database":"default","table":"quorvane"})"},
    Row{"postgresql", "PostgreSQL", "数据库", "*", "url,table",
        R"({"table":"quorvane"})"},
    Row{"mongodb", "MongoDB", "数据库", "*", "url,database,collection",
        R"({"database":"quorvane","collection":"events"})"},
    Row{"kafka", "Kafka", "消息系统", "*", "brokers,topic",
        R"({"encoding":"ndjson","acks":"all"})"},
    Row{"amqp", "AMQP / RabbitMQ", "消息系统", "*", "url",
        R"({"exchange":"","routing_key":"quorvane","encoding":"ndjson"})"},
    Row{"mqtt", "MQTT", "消息系统", "*", "url,topic",
        R"({"topic":"quorvane","qos":1,"encoding":"ndjson"})"},
    Row{"nats", "NATS", "消息系统", "*", "url,subject",
        R"({"subject":"quorvane","jetstream":false,"encoding":"ndjson"})"},
    Row{"redis", "Redis", "消息系统", "*", "address,key",
        R"({"address":"127.0.0.1:6379","key":"quorvane","mode":"list",)"
        R"("encoding":"ndjson"})"},
    Row{"pulsar", "Pulsar", "消息系统", "*", "url,topic",
        R"({"encoding":"ndjson"})"},
    Row{"gcp_pubsub", "GCP Pub/Sub", "云服务", "*", "project,topic",
        R"({"encoding":"ndjson"})"},
    Row{"aws_s3", "AWS S3", "对象存储", "*", "region,bucket",
        R"({"region":"us-east-1","key_prefix":"quorvane/",)"
        R"("encoding":"ndjson","compression":"gzip"})"},
    Row{"aws_sqs", "AWS SQS", "消息系统", "*", "region,queue_url",
        R"({"region":"us-east-1","encoding":"ndjson"})"},
    Row{"aws_cloudwatch_logs", "AWS CloudWatch Logs", "云服务", "logging",
        "region,log_group_name,log_stream_name",
        R"({"region":"us-east-1","log_group_name":"/tarnlet/logs",)"
        R"("log_stream_name":"tarnlet"})"},
    Row{"azure_blob", "Azure Blob Storage", "对象存储", "*", "url,container",
        R"({"auth_mode":"default","key_prefix":"quorvane/",)"
        R"("encoding":"ndjson","compression":"gzip"})"},
    Row{"gcp_cloud_storage", "GCP Cloud Storage", "对象存储", "*", "bucket",
        R"({"key_prefix":"quorvane/","encoding":"ndjson","compression":"gzip"})"},
    Row{"gcp_stackdriver_logs", "GCP Cloud Logging", "云服务", "logging",
        "project,log_id", R"({"log_id":"quorvane","resource_type":"global"})"},
    Row{"websocket", "WebSocket", "网络协议", "*", "url",
        R"({"encoding":"ndjson"})"},
    Row{"socket", "TCP / UDP Socket", "网络协议", "*", "address",
        R"({"address":"127.0.0.1:9000","transport":"tcp","encoding":"ndjson"})"},
    Row{"syslog", "Syslog", "网络协议", "logging", "address",
        R"({"address":"127.0.0.1:514","transport":"tcp","facility":1})"},
};

static_assert(kRows.size() == 30);

constexpr bool UniqueKinds() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (kRows[i].type.empty()) return false;
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].type == kRows[j].type) return false;
    }
  }
  return true;
}
static_assert(UniqueKinds(), "every kind has one row");

constexpr bool WellFormedList(std::string_view list) {
  if (list.empty() || list.front() == ',' || list.back() == ',') return false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == ' ' || (list[i] == ',' && list[i + 1] == ',')) return false;
  }
  return true;
}
constexpr bool WellFormedLists() {
  for (const Row& r : kRows) {
    if (!WellFormedList(r.signals) || !WellFormedList(r.required)) {
      return false;
    }
  }
  return true;
}
static_assert(WellFormedLists(), "lists hold no blanks and no empty element");

std::vector<std::string> SplitList(std::string_view list) {
  std::vector<std::string> out;
  for (std::string_view part : base::Split(list, ',')) out.emplace_back(part);
  return out;
}

std::vector<Descriptor> Build() {
  std::vector<Descriptor> out;
  out.reserve(kRows.size());
  for (const Row& r : kRows) {
    base::Result<base::json::Value> defaults = base::json::Parse(r.defaults);
    if (!defaults.ok() || !defaults->is_object()) {
      // A malformed constant is a programming mistake, which the catalogue
      // test catches before any build ships.
      std::abort();
    }
    out.push_back(Descriptor{
        .type = std::string(r.type),
        .name = std::string(r.name),
        .group = std::string(r.group),
        .signals = SplitList(r.signals),
        .required = SplitList(r.required),
        .defaults = std::move(defaults).value(),
        .docs = "/docs/destinations/" + std::string(r.type),
    });
  }
  return out;
}

}  // namespace

std::span<const Descriptor> Catalog() {
  static const std::vector<Descriptor> catalog = Build();
  return catalog;
}

const Descriptor* Lookup(std::string_view kind) {
  for (const Descriptor& d : Catalog()) {
    if (d.type == kind) return &d;
  }
  return nullptr;
}

bool AcceptsCategory(const Descriptor& d, std::string_view category) {
  return std::any_of(
      d.signals.begin(), d.signals.end(),
      [category](const std::string& s) { return s == "*" || s == category; });
}

std::string CatalogJSON() {
  base::JsonWriter w;
  w.BeginArray();
  for (const Descriptor& d : Catalog()) {
    w.BeginObject();
    w.StringMember("type", d.type);
    w.StringMember("name", d.name);
    w.StringMember("group", d.group);
    w.Key("signals");
    w.Strings(d.signals);
    w.Key("required");
    w.Strings(d.required);
    w.Key("defaults");
    base::json::WriteJson(w, d.defaults);
    w.StringMember("docs", d.docs);
    w.EndObject();
  }
  w.EndArray();
  // The defaults hold no floats, so writing cannot fail.
  return w.str();
}

}  // namespace quorvane::destination
