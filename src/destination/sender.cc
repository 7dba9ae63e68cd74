#include "src/destination/sender.h"

#include <fmt/format.h>

#include <array>
#include <span>
#include <string>
#include <utility>

#include "src/destination/catalog.h"
#include "src/destination/config.h"
#include "src/destination/error.h"
#include "src/destination/protobuf_check.h"
#include "src/destination/validate.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/point_pb.h"
#include "src/transport/tls.h"

namespace quorvane::destination {
namespace {

// The sender families, each serving the kinds of one protocol group.
enum class Family {
  kHTTP,
  kMessages,
  kGRPC,
  kCloud,
  kCloudDestination,
  kDatabase,
};

struct FamilyRow {
  std::string_view kind;
  Family family;
};

// Every kind of the catalogue but the gateway, which the engine posts to
// itself; sorted by kind.
constexpr std::array kFamilies = {
    FamilyRow{"amqp", Family::kMessages},
    FamilyRow{"aws_cloudwatch_logs", Family::kCloudDestination},
    FamilyRow{"aws_s3", Family::kCloud},
    FamilyRow{"aws_sqs", Family::kCloud},
    FamilyRow{"azure_blob", Family::kCloudDestination},
    FamilyRow{"clickhouse", Family::kHTTP},
    FamilyRow{"elasticsearch", Family::kHTTP},
    FamilyRow{"gcp_cloud_storage", Family::kCloudDestination},
    FamilyRow{"gcp_pubsub", Family::kCloud},
    FamilyRow{"gcp_stackdriver_logs", Family::kCloudDestination},
    FamilyRow{"http", Family::kHTTP},
    FamilyRow{"influxdb", Family::kHTTP},
    FamilyRow{"kafka", Family::kMessages},
    FamilyRow{"loki", Family::kHTTP},
    FamilyRow{"mongodb", Family::kDatabase},
    FamilyRow{"mqtt", Family::kMessages},
    FamilyRow{"nats", Family::kMessages},
    FamilyRow{"opensearch", Family::kHTTP},
    FamilyRow{"opentelemetry_grpc", Family::kGRPC},
    FamilyRow{"opentelemetry_http", Family::kHTTP},
    FamilyRow{"postgresql", Family::kDatabase},
    FamilyRow{"prometheus_remote_write", Family::kHTTP},
    FamilyRow{"pulsar", Family::kMessages},
    FamilyRow{"redis", Family::kMessages},
    FamilyRow{"socket", Family::kMessages},
    FamilyRow{"splunk_hec", Family::kHTTP},
    FamilyRow{"syslog", Family::kMessages},
    FamilyRow{"vector", Family::kGRPC},
    FamilyRow{"websocket", Family::kMessages},
};

constexpr bool SortedUnique(std::span<const FamilyRow> rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    if (!(rows[i - 1].kind < rows[i].kind)) return false;
  }
  return true;
}
static_assert(SortedUnique(kFamilies), "kinds sorted, each once");

const FamilyRow* FindFamily(std::string_view kind) {
  for (const FamilyRow& row : kFamilies) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

// The family's delivery of one branch, `points` decoded from `body` (none
// for the HTTP family's undecoded forwarding). No family is built yet.
SendResult SendFamily(Family family, const base::Context& /*ctx*/,
                      std::string_view /*category*/,
                      std::span<const point::Point> /*points*/,
                      std::string_view /*body*/) {
  switch (family) {
    case Family::kHTTP:
    case Family::kMessages:
    case Family::kGRPC:
    case Family::kCloud:
    case Family::kCloudDestination:
    case Family::kDatabase:
      break;
  }
  return SendResult{0, PermanentError(std::string(kFamilyMissing))};
}

bool AnyString(const base::json::Value& config,
               std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (!StringSetting(config, key).empty()) return true;
  }
  return false;
}

}  // namespace

bool HasSenderFamily(std::string_view kind) {
  return FindFamily(kind) != nullptr;
}

std::chrono::milliseconds SendTimeout(const model::Destination& destination) {
  const int64_t seconds = IntSetting(destination.config, "timeout_seconds",
                                     kDefaultSendTimeout.count());
  // Validation keeps the setting within 1 to 120 seconds; the clamp only
  // keeps an unvalidated value from overflowing.
  constexpr int64_t kMaxSeconds = int64_t{1} << 32;
  return std::chrono::seconds(seconds < 0             ? 0
                              : seconds > kMaxSeconds ? kMaxSeconds
                                                      : seconds);
}

Sender::Sender(model::Destination destination,
               std::chrono::milliseconds timeout)
    : destination_(std::move(destination)), timeout_(timeout) {}

Sender::~Sender() { Close(); }

base::Result<std::shared_ptr<Sender>> Sender::New(
    std::shared_ptr<transport::HttpClient> base,
    model::Destination destination) {
  if (base == nullptr) base = transport::DefaultHttpClient();
  QV_RETURN_IF_ERROR(Validate(destination));
  const std::chrono::milliseconds timeout = SendTimeout(destination);
  std::shared_ptr<Sender> s(new Sender(std::move(destination), timeout));
  const base::json::Value& config = s->destination_.config;
  if (AnyString(config, {"tls_ca", "tls_cert", "tls_server_name"})) {
    QV_ASSIGN_OR_RETURN(transport::TlsSettings tls,
                        transport::TLS(config, false));
    transport::HttpClientOptions options = base->options();
    options.timeout = timeout;
    options.tls = std::move(tls);
    auto own = std::make_shared<transport::HttpClient>(std::move(options));
    s->http_ = own;
    base::MutexLock lock(&s->mu_);
    s->closers_.push_back([own] { own->CloseIdleConnections(); });
  } else {
    s->http_ = base->WithTimeout(timeout);
  }
  return s;
}

SendResult Sender::Send(const base::Context& ctx, std::string_view category,
                        std::string_view body) {
  base::MutexLock lock(&mu_);
  auto [send_ctx, cancel] = base::WithTimeout(ctx, SendTimeout(destination_));
  const std::string_view kind = destination_.Kind();
  const Descriptor* row = Lookup(kind);
  if (row == nullptr || !AcceptsCategory(*row, category)) {
    return SendResult{0, PermanentError(fmt::format(
                             "{} 不支持 {} 数据类型",
                             row != nullptr ? row->name : "", category))};
  }
  const FamilyRow* family = FindFamily(kind);
  if (kind == "http" && StringSettingOr(destination_.config, "encoding",
                                        "ndjson") == "protobuf") {
    if (ValidatePointProtobuf(body,
                              *point::FindMessageByName("point.PBPoints"))) {
      return SendResult{0, PermanentError(std::string(kInvalidBody))};
    }
    return SendFamily(family->family, send_ctx, category, {}, body);
  }
  std::vector<point::Point> points;
  {
    point::DecoderLease dec =
        point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
    if (dec->Decode(body, &points,
                    {point::WithPrecision(point::Precision::kNanosecond)})) {
      return SendResult{0, PermanentError(std::string(kInvalidBody))};
    }
  }
  if (family == nullptr) {
    return SendResult{0, PermanentError(std::string(kUnsupportedDestination))};
  }
  SendResult result =
      SendFamily(family->family, send_ctx, category, points, body);
  if (family->family == Family::kHTTP) return result;
  if (!result.error) return SendResult{204, base::Error()};
  if (AsError(result.error) != nullptr) return SendResult{0, result.error};
  return SendResult{
      0, base::Error::New(fmt::format(
             "{} 投递失败，请检查目标连接、凭证与协议配置", row->name))};
}

void Sender::Close() {
  base::MutexLock lock(&mu_);
  for (const std::function<void()>& close : closers_) close();
  closers_.clear();
  closed_ = true;
}

bool Sender::closed() const {
  base::MutexLock lock(&mu_);
  return closed_;
}

}  // namespace quorvane::destination
