// The registry of destination kinds: one line per kind, in the console's
// order. Adding a kind adds its pair under kinds/ and its line here.

#include <array>

#include "src/destination/kind.h"
#include "src/destination/kinds/amqp.h"
#include "src/destination/kinds/aws_cloudwatch_logs.h"
#include "src/destination/kinds/aws_s3.h"
#include "src/destination/kinds/aws_sqs.h"
#include "src/destination/kinds/azure_blob.h"
#include "src/destination/kinds/clickhouse.h"
#include "src/destination/kinds/elasticsearch.h"
#include "src/destination/kinds/gcp_cloud_storage.h"
#include "src/destination/kinds/gcp_pubsub.h"
#include "src/destination/kinds/gcp_stackdriver_logs.h"
#include "src/destination/kinds/http.h"
#include "src/destination/kinds/influxdb.h"
#include "src/destination/kinds/kafka.h"
#include "src/destination/kinds/loki.h"
#include "src/destination/kinds/mongodb.h"
#include "src/destination/kinds/mqtt.h"
#include "src/destination/kinds/nats.h"
#include "src/destination/kinds/opensearch.h"
#include "src/destination/kinds/opentelemetry_grpc.h"
#include "src/destination/kinds/opentelemetry_http.h"
#include "src/destination/kinds/postgresql.h"
#include "src/destination/kinds/prometheus_remote_write.h"
#include "src/destination/kinds/pulsar.h"
#include "src/destination/kinds/redis.h"
#include "src/destination/kinds/socket.h"
#include "src/destination/kinds/splunk_hec.h"
#include "src/destination/kinds/syslog.h"
#include "src/destination/kinds/vector.h"
#include "src/destination/kinds/vossmere.h"
#include "src/destination/kinds/websocket.h"

namespace quorvane::destination {
namespace {

// Kinds() exposes this order as it stands. The size is spelled out and must follow the list: an
// extra entry does not compile, and a missing one leaves a null pointer at the end, which the
// compile-time checks below cannot dereference, so the build fails as well.
constexpr std::array<const Kind*, 30> kKinds = {
    &kinds::kVossmere,
    &kinds::kHttp,
    &kinds::kElasticsearch,
    &kinds::kOpensearch,
    &kinds::kLoki,
    &kinds::kSplunkHec,
    &kinds::kPrometheusRemoteWrite,
    &kinds::kOpentelemetryHttp,
    &kinds::kOpentelemetryGrpc,
    &kinds::kVector,
    &kinds::kInfluxdb,
    &kinds::kClickhouse,
    &kinds::kPostgresql,
    &kinds::kMongodb,
    &kinds::kKafka,
    &kinds::kAmqp,
    &kinds::kMqtt,
    &kinds::kNats,
    &kinds::kRedis,
    &kinds::kPulsar,
    &kinds::kGcpPubsub,
    &kinds::kAwsS3,
    &kinds::kAwsSqs,
    &kinds::kAwsCloudwatchLogs,
    &kinds::kAzureBlob,
    &kinds::kGcpCloudStorage,
    &kinds::kGcpStackdriverLogs,
    &kinds::kWebsocket,
    &kinds::kSocket,
    &kinds::kSyslog,
};

// Lets the row checks in kind work on an array of Kind pointers; returning a reference keeps them
// on the original row.
constexpr auto kRowOf = [](const Kind* k) -> const kind::Row& {
  return k->row;
};
// Evaluated while compiling, so a type string copied from another kind's row stops the build.
static_assert(kind::UniqueTypes(kKinds, kRowOf), "every kind has one row");
static_assert(kind::WellFormedRows(kKinds, kRowOf),
              "rows hold a type, a name, a group and well-formed lists");

// Both ends are allowed: 1 and kMaxSendWindow pass, 0 and kMaxSendWindow + 1 fail. A kind that
// does not set send_window, such as kRedis, is checked with the default from Kind.
constexpr bool WindowsInRange() {
  for (const Kind* k : kKinds) {
    if (k->send_window < 1 || k->send_window > kMaxSendWindow) return false;
  }
  return true;
}
static_assert(WindowsInRange(), "send windows within 1 and kMaxSendWindow");

}  // namespace

// The span views the static array, so it stays valid for the whole run and the caller owns
// nothing.
std::span<const Kind* const> Kinds() { return kKinds; }

}  // namespace quorvane::destination
