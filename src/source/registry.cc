#include "src/source/registry.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include "src/base/strings.h"

namespace quorvane::source {

namespace {

// Where the configuration pages of the kinds live: the base followed by the
// kind key and "/"; the agent kind points at the agent's own page.
constexpr std::string_view kDocsBase = "https://docs.quorvane.dev/sources/";
constexpr std::string_view kAgentDocs =
    "https://docs.quorvane.dev/fennick/quorvane-output/";

// One pre-filled value: a text, or an integer when `is_number`.
struct DefaultDef {
  std::string_view key{};
  std::string_view text{};
  int64_t number = 0;
  bool is_number = false;
};

constexpr DefaultDef Text(std::string_view key, std::string_view text) {
  return DefaultDef{key, text, 0, false};
}
constexpr DefaultDef Int(std::string_view key, int64_t n) {
  return DefaultDef{key, {}, n, true};
}

constexpr size_t kMaxDefaults = 4;

// One catalogue row as written: signals and required keys as
// comma-separated texts.
struct Row {
  std::string_view type;
  std::string_view name;
  std::string_view group;
  std::string_view mode;
  std::string_view signals;
  std::string_view required;
  std::array<DefaultDef, kMaxDefaults> defaults{};
};

constexpr std::string_view kCloud = "云服务";
constexpr std::string_view kNetwork = "网络协议";
constexpr std::string_view kMessaging = "消息系统";
constexpr std::string_view kTelemetry = "遥测协议";
constexpr std::string_view kMetrics = "指标";

constexpr std::string_view kLogging = "logging";
constexpr std::string_view kMetric = "metric";
constexpr std::string_view kThree = "logging,metric,tracing";
constexpr std::string_view kAgentSignals =
    "logging,metric,tracing,rum,object,custom_object,network,security,"
    "keyevent,profiling,object_change,dialtesting,execution_log,llm,"
    "agent_llm";

constexpr std::array kRows = {
    Row{"cloudflare_logpush",
        "Cloudflare Logpush",
        kCloud,
        kModePush,
        kLogging,
        "token",
        {Text("format", "ndjson")}},
    Row{"http_server",
        "HTTP Server",
        kNetwork,
        kModePush,
        kLogging,
        "token",
        {Text("format", "json")}},
    Row{"http_client",
        "HTTP Client",
        kNetwork,
        kModePull,
        kLogging,
        "url",
        {Text("format", "json"), Int("interval_seconds", 30),
         Text("pagination", "none")}},
    Row{"kafka",
        "Kafka",
        kMessaging,
        kModeConsume,
        kLogging,
        "brokers,topics,group_id",
        {Text("format", "json"), Text("offset", "latest")}},
    Row{"amqp",
        "AMQP / RabbitMQ",
        kMessaging,
        kModeConsume,
        kLogging,
        "url,queue",
        {Text("format", "json")}},
    Row{"mqtt",
        "MQTT",
        kMessaging,
        kModeConsume,
        kLogging,
        "url,topic",
        {Text("format", "json"), Int("qos", 1)}},
    Row{"nats",
        "NATS",
        kMessaging,
        kModeConsume,
        kLogging,
        "url,subject",
        {Text("format", "json")}},
    Row{"pulsar",
        "Pulsar",
        kMessaging,
        kModeConsume,
        kLogging,
        "url,topic,subscription",
        {Text("format", "json")}},
    Row{"redis",
        "Redis",
        kMessaging,
        kModeConsume,
        kLogging,
        "address,key",
        {Text("format", "json"), Text("mode", "list")}},
    Row{"gcp_pubsub",
        "GCP Pub/Sub",
        kCloud,
        kModeConsume,
        kLogging,
        "project,subscription",
        {Text("format", "json")}},
    Row{"aws_kinesis_firehose",
        "AWS Data Firehose",
        kCloud,
        kModePush,
        kLogging,
        "token",
        {Text("format", "ndjson")}},
    Row{"aws_s3",
        "AWS S3 + SQS",
        kCloud,
        kModeConsume,
        kLogging,
        "queue_url,region",
        {Text("format", "ndjson")}},
    Row{"aws_sqs",
        "AWS SQS",
        kCloud,
        kModeConsume,
        kLogging,
        "queue_url,region",
        {Text("format", "json")}},
    Row{"heroku_logs",
        "Heroku Logplex",
        kCloud,
        kModePush,
        kLogging,
        "token",
        {}},
    Row{"okta",
        "Okta System Logs",
        kCloud,
        kModePull,
        kLogging,
        "url,token",
        {Int("interval_seconds", 30)}},
    Row{"fluent",
        "Fluent Forward",
        kNetwork,
        kModeListen,
        kLogging,
        "address",
        {Text("address", "127.0.0.1:24224")}},
    Row{"syslog",
        "Syslog",
        kNetwork,
        kModeListen,
        kLogging,
        "address",
        {Text("address", "127.0.0.1:1514"), Text("transport", "tcp")}},
    Row{"socket",
        "Socket",
        kNetwork,
        kModeListen,
        kLogging,
        "address",
        {Text("address", "127.0.0.1:9000"), Text("transport", "tcp"),
         Text("format", "text")}},
    Row{"websocket",
        "WebSocket",
        kNetwork,
        kModeSubscribe,
        kLogging,
        "url",
        {Text("format", "json")}},
    Row{"logstash",
        "Logstash / Beats",
        kNetwork,
        kModeListen,
        kLogging,
        "address",
        {Text("address", "127.0.0.1:5044")}},
    Row{"dnstap",
        "DNSTap",
        kNetwork,
        kModeListen,
        kLogging,
        "address",
        {Text("address", "127.0.0.1:6000")}},
    Row{"splunk_hec", "Splunk HEC", kNetwork, kModePush, kLogging, "token", {}},
    Row{"vector",
        "Vector",
        kNetwork,
        kModeListen,
        kThree,
        "address",
        {Text("address", "127.0.0.1:6001")}},
    Row{"datadog_agent",
        "Datadog Agent",
        kTelemetry,
        kModePush,
        kThree,
        "token",
        {}},
    Row{"fennick",
        "Fennick",
        kTelemetry,
        kModePush,
        kAgentSignals,
        "token",
        {}},
    Row{"opentelemetry",
        "OpenTelemetry",
        kTelemetry,
        kModePush,
        kThree,
        "token",
        {}},
    Row{"prometheus_pushgateway",
        "Prometheus Pushgateway",
        kMetrics,
        kModePush,
        kMetric,
        "token",
        {}},
    Row{"prometheus_remote_write",
        "Prometheus Remote Write",
        kMetrics,
        kModePush,
        kMetric,
        "token",
        {}},
    Row{"prometheus_scrape",
        "Prometheus Scrape",
        kMetrics,
        kModePull,
        kMetric,
        "",
        {Text("url", ""), Int("interval_seconds", 30), Int("concurrency", 4),
         Int("scrape_timeout_seconds", 10)}},
    Row{"statsd",
        "StatsD",
        kMetrics,
        kModeListen,
        kMetric,
        "address",
        {Text("address", "127.0.0.1:8125"), Text("transport", "udp")}},
    Row{"apache_metrics",
        "Apache HTTPD",
        kMetrics,
        kModePull,
        kMetric,
        "url",
        {Int("interval_seconds", 30)}},
    Row{"nginx_metrics",
        "NGINX",
        kMetrics,
        kModePull,
        kMetric,
        "url",
        {Int("interval_seconds", 30)}},
    Row{"eventstoredb_metrics",
        "EventStoreDB",
        kMetrics,
        kModePull,
        kMetric,
        "url",
        {Int("interval_seconds", 30)}},
    Row{"postgresql_metrics",
        "PostgreSQL",
        kMetrics,
        kModePull,
        kMetric,
        "url",
        {Int("interval_seconds", 30)}},
    Row{"mongodb_metrics",
        "MongoDB",
        kMetrics,
        kModePull,
        kMetric,
        "url",
        {Int("interval_seconds", 30)}},
};

constexpr bool UniqueTypes() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    for (size_t j = i + 1; j < kRows.size(); ++j) {
      if (kRows[i].type == kRows[j].type) return false;
    }
  }
  return true;
}

constexpr size_t CountMode(std::string_view mode) {
  size_t n = 0;
  for (const Row& r : kRows) n += r.mode == mode ? 1 : 0;
  return n;
}

static_assert(kRows.size() == 35);
static_assert(UniqueTypes(), "every source kind key appears once");
static_assert(CountMode(kModePush) == 10 && CountMode(kModePull) == 8 &&
              CountMode(kModeConsume) == 9 && CountMode(kModeListen) == 7 &&
              CountMode(kModeSubscribe) == 1);

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view part : base::Split(text, ',')) out.emplace_back(part);
  return out;
}

Descriptor Build(const Row& row) {
  Descriptor d;
  d.type = std::string(row.type);
  d.name = std::string(row.name);
  d.group = std::string(row.group);
  d.mode = std::string(row.mode);
  d.signals = SplitComma(row.signals);
  d.required = SplitComma(row.required);
  for (const DefaultDef& def : row.defaults) {
    if (def.key.empty()) continue;
    d.defaults.Set(std::string(def.key), def.is_number
                                             ? base::json::Value(def.number)
                                             : base::json::Value(def.text));
  }
  d.docs = row.type == "fennick"
               ? std::string(kAgentDocs)
               : std::string(kDocsBase) + std::string(row.type) + "/";
  return d;
}

}  // namespace

const std::vector<Descriptor>& Registry() {
  static const std::vector<Descriptor>* const registry = [] {
    auto* out = new std::vector<Descriptor>();
    out->reserve(kRows.size());
    for (const Row& row : kRows) out->push_back(Build(row));
    return out;
  }();
  return *registry;
}

const Descriptor& Lookup(std::string_view type) {
  static const Descriptor* const empty =
      new Descriptor{.defaults = base::json::Value()};
  for (const Descriptor& d : Registry()) {
    if (d.type == type) return d;
  }
  return *empty;
}

void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  w.BeginObject();
  w.StringMember("type", d.type);
  w.StringMember("name", d.name);
  w.StringMember("group", d.group);
  w.StringMember("mode", d.mode);
  w.Key("signals");
  w.Strings(d.signals);
  w.Key("required");
  w.Strings(d.required);
  w.Key("defaults");
  if (d.defaults.is_object()) {
    base::json::WriteJson(w, d.defaults);
  } else {
    w.BeginObject();
    w.EndObject();
  }
  w.StringMember("docs", d.docs);
  w.EndObject();
}

}  // namespace quorvane::source
