#include "src/destination/validate.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/base/utf8.h"
#include "src/destination/catalog.h"
#include "src/destination/config.h"
#include "src/point/category.h"
#include "src/transport/tls.h"

namespace quorvane::destination {
namespace {

using base::Error;
using base::json::Value;

bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// The record's value when set, else the configuration's string.
std::string_view RecordOrSetting(const std::string& own, const Value& config,
                                 std::string_view key) {
  return own.empty() ? StringSetting(config, key) : std::string_view(own);
}

// The names of a query's parameters. Every '&' or ';' separated part
// counts, and a name whose escapes do not decode is taken as written, so
// that no credential slips past because its pair is malformed.
std::vector<std::string> QueryNames(std::string_view query) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    std::string_view name = pair.substr(0, pair.find('='));
    base::Result<std::string> decoded = base::QueryUnescape(name);
    out.push_back(decoded.ok() ? std::move(decoded).value()
                               : std::string(name));
    start = end + 1;
  }
  return out;
}

// The processing categories: the point model's categories from "metric"
// on, by their names; the empty name is "logging".
bool ProcessingCategory(std::string_view name) {
  if (name.empty()) return true;
  const point::Category c = point::CatString(name);
  return static_cast<int32_t>(c) >=
         static_cast<int32_t>(point::Category::kMetric);
}

bool Identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!letter && (i == 0 || c < '0' || c > '9')) return false;
  }
  return true;
}

// The URL schemes a kind's address may use (scheme already lower case);
// kinds not listed take http and https.
struct KindSchemes {
  std::string_view kind;
  std::array<std::string_view, 5> schemes;  // empty entries unused
};
constexpr KindSchemes kKindSchemes[] = {
    {"amqp", {"amqp", "amqps"}},
    {"mqtt", {"tcp", "ssl", "tls", "ws", "wss"}},
    {"nats", {"nats", "tls", "ws", "wss"}},
    {"pulsar", {"pulsar", "pulsar+ssl"}},
    {"mongodb", {"mongodb", "mongodb+srv"}},
    {"websocket", {"ws", "wss"}},
    {"postgresql", {"postgres", "postgresql"}},
};

bool SchemeAllowed(std::string_view kind, std::string_view scheme) {
  if (scheme.empty()) return false;
  for (const KindSchemes& row : kKindSchemes) {
    if (row.kind == kind) {
      return std::find(row.schemes.begin(), row.schemes.end(), scheme) !=
             row.schemes.end();
    }
  }
  return scheme == "http" || scheme == "https";
}

// Keys whose non-empty value must be one of a few exact words.
struct EnumeratedKey {
  std::string_view key;
  std::array<std::string_view, 3> values;
};
constexpr EnumeratedKey kEnumeratedKeys[] = {
    {"method", {"POST", "PUT", "PATCH"}},
    {"bulk_action", {"index", "create"}},
    {"mode", {"list", "stream", "channel"}},
    {"api_version", {"v1", "v2"}},
    {"sasl", {"plain", "scram-sha-256", "scram-sha-512"}},
};

// "host:port" as the dialers split it; either part may be empty.
bool HostPort(std::string_view s) { return base::SplitHostPort(s).ok(); }

Error CheckTenant(const Value& config) {
  const Value* v = config.Find("tenant_id");
  if (v == nullptr) return Error();
  if (!v->is_string() || v->string_value().size() > 150) {
    return Error::New("Remote Write tenant_id 须为至多150字符的字符串");
  }
  std::string_view s = v->string_value();
  while (!s.empty()) {
    const base::DecodedRune r = base::DecodeRune(s);
    if (r.rune < 33 || r.rune > 126) {
      return Error::New("Remote Write tenant_id 须为无空格的可打印 ASCII");
    }
    s.remove_prefix(r.width);
  }
  return Error();
}

Error CheckAddressURL(std::string_view kind, std::string_view raw) {
  base::Result<base::URL> u = base::ParseURL(raw);
  if (!u.ok() || u->host.empty() || u->user || !u->fragment.empty()) {
    return Error::New(
        "Destination URL 必须包含远端地址；认证信息放在独立字段中");
  }
  for (const std::string& name : QueryNames(u->raw_query)) {
    if (SecretQuery(name))
      return Error::New("URL 凭证须放在独立字段或 headers 中");
  }
  if (!SchemeAllowed(kind, u->scheme))
    return Error::New("Destination URL 协议无效");
  return Error();
}

Error CheckSignals(const Descriptor& row, std::string_view signals) {
  for (std::string_view part : base::Split(signals, ',')) {
    const std::string_view element = base::TrimSpace(part);
    if (!ProcessingCategory(element)) return Error::New("signals 数据类型无效");
    bool accepted = false;
    for (const std::string& s : row.signals) {
      if (s == element || (s == "*" && !element.empty())) accepted = true;
    }
    if (!accepted) {
      return Error::New(fmt::format(
          "Destination 不支持 signals 中的数据类型 {}", base::Quote(element)));
    }
  }
  return Error();
}

}  // namespace

bool SecretQuery(std::string_view name) {
  const std::string lower = base::ToLower(name);
  for (std::string_view word : {"token", "password", "secret", "signature"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return lower == "api_key" || lower == "access_key";
}

Error Validate(const model::Destination& d) {
  return ValidateDestination(true, d);
}

Error ValidateConfig(const model::Destination& d) {
  return ValidateDestination(false, d);
}

Error ValidateDestination(bool check_tls_files, const model::Destination& d) {
  // 1. The record's own check.
  QV_RETURN_IF_ERROR(d.Validate());
  // 2. A known kind.
  const std::string_view kind = d.Kind();
  const Descriptor* row = Lookup(kind);
  if (row == nullptr) {
    return Error::New(
        fmt::format("不支持的 Destination {}", base::Quote(kind)));
  }
  const Value& config = d.config;
  // 3. Cloud kinds.
  QV_RETURN_IF_ERROR(ValidateCloudDestination(d));
  // 4. Remote-write tenant.
  if (kind == "prometheus_remote_write")
    QV_RETURN_IF_ERROR(CheckTenant(config));
  // 5. gRPC kinds.
  if (kind == "opentelemetry_grpc" || kind == "vector") {
    QV_RETURN_IF_ERROR(ValidateGRPC(d));
  }
  // 6. Required keys.
  for (const std::string& key : row->required) {
    std::string_view value;
    if (key == "url") {
      value = RecordOrSetting(d.url, config, "url");
    } else if (key == "token") {
      value = RecordOrSetting(d.token, config, "token");
    } else {
      value = StringSetting(config, key);
    }
    if (base::IsBlank(value)) {
      return Error::New("缺少 Destination 配置：" + key);
    }
  }
  // 7. The address URL.
  const std::string_view address_url = RecordOrSetting(d.url, config, "url");
  if (!address_url.empty()) {
    QV_RETURN_IF_ERROR(CheckAddressURL(kind, address_url));
  }
  // 8. A socket address.
  const std::string_view address = StringSetting(config, "address");
  if (!address.empty() && !HostPort(address)) {
    return Error::New("address 应为 host:port");
  }
  // 9. Send time-out.
  const int64_t timeout = IntSetting(config, "timeout_seconds", 20);
  if (timeout < 1 || timeout > 120) return Error::New("目标超时应为 1–120 秒");
  // 10. MQTT QoS, whatever the kind.
  const int64_t qos = IntSetting(config, "qos", 1);
  if (qos < 0 || qos > 2) return Error::New("MQTT QoS 应为 0、1 或 2");
  // 11. Output encoding.
  if (!OneOf(StringSettingOr(config, "encoding", "ndjson"),
             {"json", "ndjson", "text", "line_protocol", "protobuf"})) {
    return Error::New(
        "输出编码应为 json、ndjson、text、line_protocol 或 protobuf");
  }
  // 12. Output compression.
  const std::string_view compression =
      StringSettingOr(config, "compression", "none");
  if (compression != "none" && compression != "gzip") {
    return Error::New("输出压缩应为 none 或 gzip");
  }
  // 13. Socket transport.
  const std::string_view transport =
      StringSettingOr(config, "transport", "tcp");
  if (transport != "tcp" && transport != "udp") {
    return Error::New("目标传输协议应为 tcp 或 udp");
  }
  // 14. Enumerated keys.
  for (const EnumeratedKey& e : kEnumeratedKeys) {
    const std::string_view v = StringSetting(config, e.key);
    if (!v.empty() &&
        std::find(e.values.begin(), e.values.end(), v) == e.values.end()) {
      return Error::New(fmt::format("Destination {} 配置无效", e.key));
    }
  }
  // 15. Signals.
  const std::string_view signals = StringSetting(config, "signals");
  if (!signals.empty()) QV_RETURN_IF_ERROR(CheckSignals(*row, signals));
  // 16. InfluxDB target.
  if (kind == "influxdb") {
    const bool v1 = StringSettingOr(config, "api_version", "v2") == "v1";
    static constexpr std::string_view kV1Keys[] = {"database"};
    static constexpr std::string_view kV2Keys[] = {"org", "bucket"};
    for (std::string_view key :
         v1 ? std::span<const std::string_view>(kV1Keys)
            : std::span<const std::string_view>(kV2Keys)) {
      if (StringSetting(config, key).empty()) {
        return Error::New(fmt::format("InfluxDB 缺少 {}", key));
      }
    }
  }
  // 17. SQL identifiers.
  if (kind == "postgresql" || kind == "clickhouse") {
    for (std::string_view part :
         base::Split(StringSetting(config, "table"), '.')) {
      if (!Identifier(part)) return Error::New("Destination 表名无效");
    }
    if (kind == "clickhouse" &&
        !Identifier(StringSettingOr(config, "database", "default"))) {
      return Error::New("ClickHouse 库名无效");
    }
  }
  // 18. Kafka brokers.
  if (kind == "kafka") {
    for (std::string_view broker :
         base::Split(StringSetting(config, "brokers"), ',')) {
      if (!HostPort(base::TrimSpace(broker))) {
        return Error::New("Kafka brokers 应为逗号分隔的 host:port");
      }
    }
  }
  // 19. SQS bodies are text.
  if (kind == "aws_sqs" && StringSetting(config, "encoding") == "protobuf") {
    return Error::New("SQS 不支持二进制 protobuf；请选择文本编码");
  }
  // 20. TLS over UDP.
  if (kind == "socket" || kind == "syslog") {
    const Value* tls = config.Find("tls");
    if (tls != nullptr && tls->is_bool() && tls->bool_value() &&
        transport == "udp") {
      return Error::New("UDP 不支持 TLS");
    }
  }
  // 21. Syslog facility, whatever the kind.
  const int64_t facility = IntSetting(config, "facility", 1);
  if (facility < 0 || facility > 23)
    return Error::New("Syslog facility 应为 0–23");
  // 22. Kinds that compress.
  if (compression == "gzip" &&
      !OneOf(kind,
             {"aws_s3", "azure_blob", "gcp_cloud_storage", "http", "loki",
              "vector", "influxdb", "clickhouse", "opensearch", "splunk_hec",
              "elasticsearch", "opentelemetry_grpc", "opentelemetry_http"})) {
    return Error::New("此 Destination 不支持 gzip 配置");
  }
  // 23. Service endpoints.
  for (std::string_view key : {"endpoint", "queue_url"}) {
    const std::string_view raw = StringSetting(config, key);
    if (raw.empty()) continue;
    base::Result<base::URL> u = base::ParseURL(raw);
    if (!u.ok() || u->host.empty() ||
        (u->scheme != "http" && u->scheme != "https") || u->user) {
      return Error::New(fmt::format("{} 应为 HTTP(S) URL", key));
    }
  }
  // 24. Client key pair.
  if (StringSetting(config, "tls_cert").empty() !=
      StringSetting(config, "tls_key").empty()) {
    return Error::New("TLS 证书与私钥须同时配置");
  }
  // 25. The TLS files themselves.
  if (check_tls_files) {
    base::Result<transport::TlsSettings> tls = transport::TLS(config, false);
    if (!tls.ok()) {
      return Error::Wrap("目标 TLS 配置无效：" + tls.error().message(),
                         tls.error());
    }
  }
  return Error();
}

}  // namespace quorvane::destination
