#include "src/source/registry.h"

#include <array>
#include <cstddef>

#include "src/base/strings.h"
#include "src/source/config.h"
#include "src/source/cursor_key.h"
// Every kind: its include here and its line in kKinds below.
#include "src/source/kinds/cloudflare_logpush.h"
#include "src/source/kinds/http_server.h"
#include "src/source/kinds/http_client.h"
#include "src/source/kinds/kafka.h"
#include "src/source/kinds/amqp.h"
#include "src/source/kinds/mqtt.h"
#include "src/source/kinds/nats.h"
#include "src/source/kinds/pulsar.h"
#include "src/source/kinds/redis.h"
#include "src/source/kinds/gcp_pubsub.h"
#include "src/source/kinds/aws_kinesis_firehose.h"
#include "src/source/kinds/aws_s3.h"
#include "src/source/kinds/aws_sqs.h"
#include "src/source/kinds/heroku_logs.h"
#include "src/source/kinds/okta.h"
#include "src/source/kinds/fluent.h"
#include "src/source/kinds/syslog.h"
#include "src/source/kinds/socket.h"
#include "src/source/kinds/websocket.h"
#include "src/source/kinds/logstash.h"
#include "src/source/kinds/dnstap.h"
#include "src/source/kinds/splunk_hec.h"
#include "src/source/kinds/vector.h"
#include "src/source/kinds/datadog_agent.h"
#include "src/source/kinds/fennick.h"
#include "src/source/kinds/opentelemetry.h"
#include "src/source/kinds/prometheus_pushgateway.h"
#include "src/source/kinds/prometheus_remote_write.h"
#include "src/source/kinds/prometheus_scrape.h"
#include "src/source/kinds/statsd.h"
#include "src/source/kinds/apache_metrics.h"
#include "src/source/kinds/nginx_metrics.h"
#include "src/source/kinds/eventstoredb_metrics.h"
#include "src/source/kinds/postgresql_metrics.h"
#include "src/source/kinds/mongodb_metrics.h"

namespace quorvane::source {

namespace {

// Where the configuration pages of the kinds live: the base followed by the
// kind key and "/", unless the row names its own page.
constexpr std::string_view kDocsBase = "https://docs.quorvane.dev/sources/";

// In the order the console lists them.
constexpr std::array<const Kind*, 35> kKinds = {
    &kinds::kCloudflareLogpush,
    &kinds::kHttpServer,
    &kinds::kHttpClient,
    &kinds::kKafka,
    &kinds::kAmqp,
    &kinds::kMqtt,
    &kinds::kNats,
    &kinds::kPulsar,
    &kinds::kRedis,
    &kinds::kGcpPubsub,
    &kinds::kAwsKinesisFirehose,
    &kinds::kAwsS3,
    &kinds::kAwsSqs,
    &kinds::kHerokuLogs,
    &kinds::kOkta,
    &kinds::kFluent,
    &kinds::kSyslog,
    &kinds::kSocket,
    &kinds::kWebsocket,
    &kinds::kLogstash,
    &kinds::kDnstap,
    &kinds::kSplunkHec,
    &kinds::kVector,
    &kinds::kDatadogAgent,
    &kinds::kFennick,
    &kinds::kOpentelemetry,
    &kinds::kPrometheusPushgateway,
    &kinds::kPrometheusRemoteWrite,
    &kinds::kPrometheusScrape,
    &kinds::kStatsd,
    &kinds::kApacheMetrics,
    &kinds::kNginxMetrics,
    &kinds::kEventstoredbMetrics,
    &kinds::kPostgresqlMetrics,
    &kinds::kMongodbMetrics,
};

constexpr bool UniqueTypes() {
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i]->type.empty() || kKinds[i]->mode.empty()) return false;
    for (size_t j = i + 1; j < kKinds.size(); ++j) {
      if (kKinds[i]->type == kKinds[j]->type) return false;
    }
  }
  return true;
}

constexpr size_t CountMode(std::string_view mode) {
  size_t n = 0;
  for (const Kind* k : kKinds) n += k->mode == mode ? 1 : 0;
  return n;
}

static_assert(UniqueTypes(), "every source kind has a type and a mode, once");
static_assert(CountMode(kModePush) == 10 && CountMode(kModePull) == 8 &&
              CountMode(kModeConsume) == 9 && CountMode(kModeListen) == 7 &&
              CountMode(kModeSubscribe) == 1);

std::vector<std::string> SplitComma(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  for (std::string_view part : base::Split(text, ',')) out.emplace_back(part);
  return out;
}

Descriptor Build(const Kind& row) {
  Descriptor d;
  d.type = std::string(row.type);
  d.name = std::string(row.name);
  d.group = std::string(row.group);
  d.mode = std::string(row.mode);
  d.signals = SplitComma(row.signals);
  d.required = SplitComma(row.required);
  for (const DefaultValue& def : row.defaults) {
    if (def.key.empty()) continue;
    d.defaults.Set(std::string(def.key), def.is_number
                                             ? base::json::Value(def.number)
                                             : base::json::Value(def.text));
  }
  d.docs = !row.docs.empty()
               ? std::string(row.docs)
               : std::string(kDocsBase) + std::string(row.type) + "/";
  return d;
}

}  // namespace

std::span<const Kind* const> Kinds() { return kKinds; }

const Kind& KindOf(std::string_view type) {
  static constexpr Kind kNone{};
  for (const Kind* k : kKinds) {
    if (k->type == type) return *k;
  }
  return kNone;
}

const std::vector<Descriptor>& Registry() {
  static const std::vector<Descriptor>* const registry = [] {
    auto* out = new std::vector<Descriptor>();
    out->reserve(kKinds.size());
    for (const Kind* k : kKinds) out->push_back(Build(*k));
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

bool Exclusive(const model::Flow& flow) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.shared_input) return false;
  if (kind.shared_input_when != nullptr &&
      kind.shared_input_when(flow.source.config)) {
    return false;
  }
  return kind.mode == kModePull || kind.mode == kModeSubscribe ||
         kind.mode == kModeConsume;
}

std::string UpstreamCursor(const model::Flow& flow) {
  if (!KindOf(flow.source.type).cursor_names_upstream) return {};
  return CursorKey(flow);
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
