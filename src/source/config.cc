/*
 * Decides whether a flow's source settings may be used, and gives the sources typed access to
 * them. ValidateConfig and Validate both run Check and differ in whether its last stage, loading
 * the TLS files, takes place. ValidateNumbers runs a subset for drafts through the same small
 * helpers, so a bad number gets the same text on either path. The order of the stages is part of
 * the behaviour: with several faults, it decides which text the user sees.
 */
#include "src/source/config.h"

#include <fmt/format.h>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/kind/config.h"
#include "src/source/kind.h"
#include "src/source/pull_config.h"
#include "src/source/registry.h"

namespace quorvane::source {

namespace {

using base::Error;
using base::json::Value;

constexpr int64_t kMinQueueBytes = int64_t{1} << 20;

// Commas around both sides make whole entries match: ",pulsar+s," is not found in
// ",pulsar,pulsar+ssl,", although "pulsar+s" alone would be. The comparison is case-sensitive.
bool SchemeAllowed(std::string_view scheme, std::string_view allowed) {
  const std::string list = fmt::format(",{},", allowed);
  return list.find(fmt::format(",{},", scheme)) != std::string::npos;
}

// A required key counts as missing when absent, null or of an empty plain
// text (which only "" has: 0, false and [] count as set).
bool Missing(const model::ConfigMap& config, std::string_view key) {
  const Value* v = config.Find(key);
  return v == nullptr || v->is_null() ||
         (v->is_string() && v->string_value().empty());
}

Error CheckQueueBytes(const model::Flow& flow) {
  if (flow.queue_bytes < kMinQueueBytes) {
    return Error::New("队列容量至少 1 MiB");
  }
  return Error();
}

Error CheckInterval(const model::ConfigMap& config) {
  // An absent interval reads as 30 and passes. 30.9 is cut to 30, and 1e300 becomes INT64_MIN,
  // which the lower bound refuses.
  if (const int64_t interval = Num(config, "interval_seconds", 30);
      interval < 1 || interval > 86400) {
    return Error::New("采集间隔应为 1–86400 秒");
  }
  return Error();
}

Error CheckQos(const model::ConfigMap& config) {
  // Runs for every kind, so a stray `qos` of 3 is refused even on a source that has nothing to do
  // with MQTT.
  if (const int64_t qos = Num(config, "qos", 1); qos < 0 || qos > 2) {
    return Error::New("MQTT QoS 应为 0、1 或 2");
  }
  return Error();
}

Error LoadTls(const model::Flow& flow, bool listen, const TlsLoader& load) {
  const model::ConfigMap& config = flow.source.config;
  Error err;
  // A given loader is called even if the configuration names no files. Without one, naming any of
  // the three is an error, because nothing could prove that they load.
  if (load) {
    err = load(config, listen);
  } else if (!TextValue(config, "tls_ca").empty() ||
             !TextValue(config, "tls_cert").empty() ||
             !TextValue(config, "tls_key").empty()) {
    err = Error::New("no TLS loader on this node");
  }
  // The loader's text goes into the message for the user, and the error itself is kept as the
  // cause for callers.
  if (!err.ok()) return Error::Wrap("TLS 配置无效：" + err.message(), err);
  return Error();
}

// The stages run in a fixed order and the first failure is the answer; the
// kind's own checks run at the stage "kind settings" (Kind::check).
Error Check(const model::Flow& flow, bool load_files,
            const TlsLoader& load_tls) {
  const Kind& kind = KindOf(flow.source.type);
  // An unknown type shows as a row with an empty type. This has to come first, since the later
  // stages read the kind's row.
  if (kind.row.type.empty()) return Error::New("不支持的 Source");
  if (!flow.ack_policy.empty() && flow.ack_policy != "local") {
    return Error::New("当前仅支持 local 本地持久化确认");
  }
  if (base::TrimSpace(flow.name).empty()) {
    return Error::New("数据流名称不能为空");
  }
  QV_RETURN_IF_ERROR(CheckQueueBytes(flow));
  const model::ConfigMap& config = flow.source.config;
  for (std::string_view key : base::Split(kind.row.required, ',')) {
    // Skips empty entries, so a kind with no required keys passes.
    if (!key.empty() && Missing(config, key)) {
      return Error::New(fmt::format("缺少 Source 配置：{}", key));
    }
  }
  const bool listen = kind.row.mode == kModeListen;
  if (listen) {
    QV_RETURN_IF_ERROR(
        base::SplitHostPort(TextValue(config, "address")).error());
  }
  // Compared in printed form, ahead of the tcp/udp check, so that "unix" gets its own text. A
  // number such as 5 passes both: it is not a string, so the later check sees the default "tcp".
  if (const Value* t = config.Find("transport");
      t != nullptr && base::json::FormatV(*t) == "unix") {
    return Error::New("仅支持远端网络 Source，不支持 Unix socket");
  }
  // Runs before the general URL check, so a kind's more specific message about its URL wins over
  // the general one.
  QV_RETURN_IF_ERROR(ValidatePullConfig(flow));
  // An absent or empty URL is not an error here; whether one is needed is settled by the required
  // keys and the kind's own checks above.
  if (std::string_view url = TextValue(config, "url"); !url.empty()) {
    base::Result<base::URL> parsed = base::ParseURL(url);
    if (!parsed.ok() || parsed->host.empty()) {
      return Error::New("服务 URL 必须包含协议与远端地址");
    }
    const std::string_view allowed = kind.url_schemes;
    if (!SchemeAllowed(parsed->scheme, allowed)) {
      return Error::New(fmt::format("服务 URL 协议应为 {}", allowed));
    }
  }
  QV_RETURN_IF_ERROR(CheckInterval(config));
  // The default stands in for a value that is not a string. An empty string is a string, so "" is
  // refused while `true` passes as json.
  if (std::string_view format = TextValue(config, "format", "json");
      format != "json" && format != "ndjson" && format != "text") {
    return Error::New("解码格式应为 json、ndjson 或 text");
  }
  const std::string_view transport = TextValue(config, "transport", "tcp");
  if (transport != "tcp" && transport != "udp") {
    return Error::New("传输协议应为 tcp 或 udp");
  }
  if (transport == "udp" && !kind.udp) {
    return Error::New("此 Source 不支持 UDP");
  }
  QV_RETURN_IF_ERROR(CheckQos(config));
  if (std::string_view grpc = TextValue(config, "grpc_address");
      !grpc.empty()) {
    QV_RETURN_IF_ERROR(base::SplitHostPort(grpc).error());
  }
  // The two differ in emptiness when exactly one is named. A CA alone is allowed.
  if (TextValue(config, "tls_cert").empty() !=
      TextValue(config, "tls_key").empty()) {
    return Error::New("TLS 证书与私钥须同时配置");
  }
  // Last on purpose: files are read only for a configuration that has passed everything else.
  if (load_files) return LoadTls(flow, listen, load_tls);
  return Error();
}

}  // namespace

int64_t Num(const model::ConfigMap& config, std::string_view key, int64_t def) {
  return kind::Int(config, key, def, kind::Numbers::kRefuse);
}

std::vector<std::string> Strings(const model::ConfigMap& config,
                                 std::string_view key) {
  return kind::Strings(config, key);
}

std::string_view TextValue(const model::ConfigMap& config,
                           std::string_view key) {
  return kind::String(config, key);
}

std::string_view TextValue(const model::ConfigMap& config, std::string_view key,
                           std::string_view def) {
  return kind::String(config, key, def);
}

base::Error ValidateConfig(const model::Flow& flow) {
  // The null loader is not used, because Check reaches the TLS stage only with `load_files` set.
  return Check(flow, /*load_files=*/false, nullptr);
}

base::Error ValidateNumbers(const model::Flow& flow) {
  QV_RETURN_IF_ERROR(CheckQueueBytes(flow));
  QV_RETURN_IF_ERROR(ValidatePullNumbers(flow));
  QV_RETURN_IF_ERROR(CheckInterval(flow.source.config));
  return CheckQos(flow.source.config);
}

base::Error Validate(const model::Flow& flow, const TlsLoader& load_tls) {
  return Check(flow, /*load_files=*/true, load_tls);
}

}  // namespace quorvane::source
