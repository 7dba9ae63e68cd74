/*
 * Joins the constant rows of the source kinds into one table and answers questions about a kind or
 * a flow from it. The table is checked while compiling, so a duplicate type or a missing mode
 * stops the build. Kinds and KindOf read the rows directly, while Registry, Lookup and WriteJson
 * go through descriptors built from the same rows on first use. Exclusive and UpstreamCursor find
 * a flow's row by its source type; an unknown type gets an empty row instead of an error.
 */
#include "src/source/registry.h"

#include <array>
#include <cstddef>

#include "src/source/cursor_key.h"
// Every kind: its include here and its line in kKinds below.
#include "src/source/kinds/amqp.h"
#include "src/source/kinds/apache_metrics.h"
#include "src/source/kinds/aws_kinesis_firehose.h"
#include "src/source/kinds/aws_s3.h"
#include "src/source/kinds/aws_sqs.h"
#include "src/source/kinds/cloudflare_logpush.h"
#include "src/source/kinds/datadog_agent.h"
#include "src/source/kinds/dnstap.h"
#include "src/source/kinds/eventstoredb_metrics.h"
#include "src/source/kinds/fennick.h"
#include "src/source/kinds/fluent.h"
#include "src/source/kinds/gcp_pubsub.h"
#include "src/source/kinds/heroku_logs.h"
#include "src/source/kinds/http_client.h"
#include "src/source/kinds/http_server.h"
#include "src/source/kinds/kafka.h"
#include "src/source/kinds/logstash.h"
#include "src/source/kinds/mongodb_metrics.h"
#include "src/source/kinds/mqtt.h"
#include "src/source/kinds/nats.h"
#include "src/source/kinds/nginx_metrics.h"
#include "src/source/kinds/okta.h"
#include "src/source/kinds/opentelemetry.h"
#include "src/source/kinds/postgresql_metrics.h"
#include "src/source/kinds/prometheus_pushgateway.h"
#include "src/source/kinds/prometheus_remote_write.h"
#include "src/source/kinds/prometheus_scrape.h"
#include "src/source/kinds/pulsar.h"
#include "src/source/kinds/redis.h"
#include "src/source/kinds/socket.h"
#include "src/source/kinds/splunk_hec.h"
#include "src/source/kinds/statsd.h"
#include "src/source/kinds/syslog.h"
#include "src/source/kinds/vector.h"
#include "src/source/kinds/websocket.h"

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

// Tells the generic catalogue code how to reach the row inside a Kind. It is constexpr because the
// compile-time checks use it as well as the catalogue built at run time.
struct RowOf {
  constexpr const kind::Row& operator()(const Kind* k) const { return k->row; }
};

// An empty mode would not fail at run time: Exclusive would simply take the kind as not exclusive.
constexpr bool EveryKindHasAMode() {
  for (const Kind* k : kKinds) {
    if (k->row.mode.empty()) return false;
  }
  return true;
}

constexpr size_t CountMode(std::string_view mode) {
  size_t n = 0;
  for (const Kind* k : kKinds) n += k->row.mode == mode ? 1 : 0;
  return n;
}

static_assert(kind::UniqueTypes(kKinds, RowOf{}),
              "every source kind's type appears once");
static_assert(kind::WellFormedRows(kKinds, RowOf{}) && EveryKindHasAMode());
// The counts add up to the table size, 10 + 8 + 9 + 7 + 1 = 35, so no row can carry a mode outside
// these five. Adding a kind means raising the array size and one of these numbers together.
static_assert(CountMode(kModePush) == 10 && CountMode(kModePull) == 8 &&
              CountMode(kModeConsume) == 9 && CountMode(kModeListen) == 7 &&
              CountMode(kModeSubscribe) == 1);

// The local static is built once, even when several threads make the first call. It is never
// deleted, so references and spans into it stay valid until the process ends.
const kind::Catalogue& Catalogue() {
  static const kind::Catalogue* const catalogue = new kind::Catalogue(
      kKinds,
      kind::CatalogueOptions{
          .docs_base = kDocsBase, .docs_suffix = "/", .write_mode = true},
      RowOf{});
  return *catalogue;
}

}  // namespace

std::span<const Kind* const> Kinds() { return kKinds; }

const Kind& KindOf(std::string_view type) {
  // Static, so the reference handed out for an unknown type stays valid and callers need no null
  // check.
  static constexpr Kind kNone{};
  for (const Kind* k : kKinds) {
    if (k->row.type == type) return *k;
  }
  return kNone;
}

std::span<const Descriptor> Registry() { return Catalogue().rows(); }

const Descriptor& Lookup(std::string_view type) {
  // Kept for the life of the process for the same reason as the catalogue: callers hold a
  // reference to it.
  static const Descriptor* const empty =
      new Descriptor{.defaults = base::json::Value()};
  const Descriptor* d = Catalogue().Find(type);
  return d != nullptr ? *d : *empty;
}

// The exceptions come before the mode. A consume kind whose row sets `shared_input`, or whose hook
// accepts this flow's configuration, yields false and runs on every eligible worker; the same kind
// with a configuration the hook declines yields true.
bool Exclusive(const model::Flow& flow) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.shared_input) return false;
  // The hook is optional; a kind without one is judged by its flag and mode alone.
  if (kind.shared_input_when != nullptr &&
      kind.shared_input_when(flow.source.config)) {
    return false;
  }
  // Push and listen kinds end up false here, as does the empty row of an unknown type, whose mode
  // matches none of the three.
  return kind.row.mode == kModePull || kind.row.mode == kModeSubscribe ||
         kind.row.mode == kModeConsume;
}

// The key is formed only for kinds that ask for it, so an empty result means that the upstream
// settings alone identify the upstream.
std::string UpstreamCursor(const model::Flow& flow) {
  if (!KindOf(flow.source.type).cursor_names_upstream) return {};
  return CursorKey(flow);
}

void WriteJson(base::JsonWriter& w, const Descriptor& d) {
  Catalogue().WriteJson(w, d);
}

}  // namespace quorvane::source
