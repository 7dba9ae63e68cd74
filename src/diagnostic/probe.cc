/*
 * Probes a source or destination once and writes what was learned as checks. Both entry points try
 * the kind's own probe first, then an HTTP request, then a plain dial. HttpProbe steers that last
 * step: false means the address is not HTTP and the dial should follow, true means the verdict is
 * already written. Whatever a probe cannot establish is added as unknown, so a destination that
 * gets only the generic probes never ends as passed.
 */
#include "src/diagnostic/probe.h"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/destination/kind.h"
#include "src/kind/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"
#include "src/transport/conn.h"
#include "src/transport/http_client.h"
#include "src/transport/tls.h"

namespace quorvane::diagnostic {
namespace {

using kind::CheckState;

constexpr std::chrono::seconds kDialLimit{5};

// The TCP or TLS dial, for whatever has no better probe.
void DialProbe(const base::Context& ctx, const base::json::Value& config,
               std::string_view probe_url, kind::Checks& checks) {
  std::string address(kind::String(config, "address"));
  if (address.empty()) {
    base::Result<base::URL> url = base::ParseURL(probe_url);
    if (url.ok()) address = url->host;
  }
  if (address.empty()) {
    std::vector<std::string> brokers = kind::Strings(config, "brokers");
    if (!brokers.empty()) address = brokers.front();
  }
  // Tested before the address is, so a UDP configuration gets this answer even when its address
  // has no port.
  if (kind::String(config, "transport", "tcp") == "udp") {
    checks.Add("connection", CheckState::kUnknown,
               "UDP 没有连接确认；本次不发送测试报文，请用接收端收据验证");
    return;
  }
  if (!base::SplitHostPort(address).ok()) {
    checks.Add("scope", CheckState::kUnknown,
               "该协议暂未提供只读探测；请参考兼容性说明及实际服务端收据");
    return;
  }
  // Without "://" `sep` is npos and the scheme is the whole string; for an empty URL it is empty,
  // and the `tls` setting decides.
  const size_t sep = probe_url.find("://");
  const std::string_view scheme = probe_url.substr(0, sep);
  bool tls = scheme == "tls" || scheme == "amqps" || scheme == "pulsar+ssl" ||
             scheme == "ssl" || scheme == "wss";
  if (!tls) tls = kind::Bool(config, "tls");
  // TLS settings that do not load are also reported here, as a failed connection, since Connect
  // returns both kinds of error alike.
  if (!Connect(ctx, address, config, tls).ok()) {
    checks.Add("connection", CheckState::kFailed,
               "TCP/TLS 连接失败，请检查地址与证书");
    return;
  }
  checks.Add("connection", CheckState::kPassed, "TCP/TLS 握手通过");
  checks.Add("authorization", CheckState::kUnknown,
             "只验证网络连接，未验证该协议认证、资源权限或写入能力");
}

// What differs between the two directions, so that HttpProbe can serve both.
struct HttpTarget {
  bool destination = false;
  std::string_view method;  // GET for a source, HEAD for a destination
  kind::Headers headers;
  bool token_in_query = false;  // the gateway's token goes in the address
};

// The HTTP request to an http(s) address; false when the address is not
// one, leaving the probe to the dial.
bool HttpProbe(const base::Context& ctx, const base::json::Value& config,
               std::string_view probe_url, HttpTarget target,
               kind::Checks& checks) {
  base::Result<base::URL> url = base::ParseURL(probe_url);
  if (!url.ok() || (url->scheme != "http" && url->scheme != "https")) {
    return false;
  }
  // Returns true although nothing was sent: false would let the dial run and add a second verdict.
  if (!target.destination && kind::String(config, "method", "GET") != "GET") {
    checks.Add(
        "request", CheckState::kUnknown,
        "只读诊断不执行配置中的 POST/PUT/PATCH；请通过真实运行检查该接口");
    return true;
  }
  // Loaded for http addresses too, so a bad certificate setting fails the probe before any
  // request.
  base::Result<transport::TlsSettings> tls = transport::TLS(config, false);
  if (!tls.ok()) {
    checks.Add("tls", CheckState::kFailed, "Worker TLS 配置无效");
    return true;
  }
  if (target.token_in_query) {
    // The query is parsed and written anew, so a token already in the address is replaced, not
    // doubled.
    base::URLValues query = base::ParseQuery(url->raw_query);
    query["token"] = {std::string(kind::String(config, "token"))};
    url->raw_query = base::EncodeQuery(query);
  }
  if (url->host.empty()) {
    checks.Add("request", CheckState::kFailed, "请求地址无效");
    return true;
  }
  transport::HttpClient client(transport::HttpClientOptions{
      .tls = *std::move(tls),
      .max_idle = 1,
      // A source reaches its upstream directly; a destination goes the way
      // its deliveries go.
      .proxy_from_environment = target.destination,
  });
  transport::HttpRequest req;
  req.method = std::string(target.method);
  req.url = url->String();
  for (const kind::Header& h : target.headers.list()) {
    req.headers.push_back({h.name, h.value});
  }
  // Only the status is judged, so none of the body is asked for.
  req.read_body_bytes = 0;
  base::Result<transport::HttpResponse> res = client.Do(ctx, req);
  // The client serves this one request; closing before the result is examined covers both
  // outcomes.
  client.CloseIdleConnections();
  if (!res.ok()) {
    checks.Add("connection", CheckState::kFailed,
               "连接或 TLS 握手失败，请检查 DNS、地址、证书与网络策略");
    return true;
  }
  // Any answer proves the connection, even a 401 or 500; the status is judged separately below.
  checks.Add("connection", CheckState::kPassed,
             url->scheme == "https" ? "已收到远端 HTTP 响应；TLS 证书验证通过"
                                    : "已收到远端 HTTP 响应");
  const int status = res->status;
  // Only 401 and 403 fail the report. Others outside 200 to 299 stay unknown: a 405, for one, may
  // mean just that the receiver does not take HEAD, and says nothing about its deliveries.
  if (status == 401 || status == 403) {
    checks.Add("authorization", CheckState::kFailed,
               "当前诊断请求被拒绝，请检查认证及此方法的权限");
  } else if (status < 200 || status > 299) {
    checks.Add(
        "request", CheckState::kUnknown,
        fmt::format("HTTP {}；检查路径、方法或兼容性，未验证写入", status));
  } else {
    checks.Add(
        "request", CheckState::kPassed,
        fmt::format("远端接受 {} 请求（HTTP {}）", target.method, status));
  }
  if (target.destination) {
    checks.Add("write_permission", CheckState::kUnknown,
               "HEAD 只验证响应，不验证实际写入接口、数据格式或写入权限；"
               "本次未发送业务数据");
  }
  return true;
}

}  // namespace

base::Error Connect(const base::Context& ctx, std::string_view address,
                    const base::json::Value& config, bool tls) {
  // The pair holds the limited context and the function that releases its timer.
  std::pair<base::Context, base::CancelFunc> dial =
      base::WithTimeout(ctx, kDialLimit);
  // Stays empty for plain TCP; Dial then gets a null pointer and makes no handshake.
  std::optional<transport::TlsSettings> settings;
  if (tls) {
    QV_ASSIGN_OR_RETURN(settings, transport::TLS(config, false));
  }
  base::Result<std::unique_ptr<transport::Conn>> conn = transport::Conn::Dial(
      dial.first, "tcp", address, settings ? &*settings : nullptr);
  dial.second();
  if (!conn.ok()) return conn.error();
  (*conn)->Close();
  return base::Error();
}

void ProbeSource(const base::Context& ctx, std::string_view type,
                 const base::json::Value& config, kind::Checks& checks) {
  const source::Kind& row = source::KindOf(type);
  if (row.probe != nullptr) {
    row.probe(kind::ProbeCall{ctx, config, checks});
    return;
  }
  // Must come before any address is read: a listening source's `address` is its own, and dialling
  // it would say nothing about the upstream.
  if (row.row.mode == source::kModePush ||
      row.row.mode == source::kModeListen) {
    checks.Add("upstream", CheckState::kUnknown,
               "此来源接收上游推送；配置校验不证明上游已连通或认证通过，"
               "请运行后试采样");
    return;
  }
  // May be empty. HttpProbe then declines, and DialProbe goes on to `address` and `brokers`.
  const std::string url = row.probe_url != nullptr
                              ? row.probe_url(config)
                              : std::string(kind::String(config, "url"));
  HttpTarget target{
      .destination = false,
      .method = "GET",
      .headers = kind::SourceHeaders(config, source::TokenScheme(row)),
  };
  if (HttpProbe(ctx, config, url, std::move(target), checks)) return;
  DialProbe(ctx, config, url, checks);
}

void ProbeDestination(const base::Context& ctx, std::string_view kind_name,
                      const base::json::Value& config, kind::Checks& checks) {
  // Null for an unknown kind, which still gets the generic probes with the default headers.
  const destination::Kind* row = destination::FindKind(kind_name);
  if (row != nullptr && row->probe != nullptr) {
    row->probe(kind::ProbeCall{ctx, config, checks});
    return;
  }
  const std::string url(kind::String(config, "url"));
  // HEAD carries no body, so the receiver gets no business data. A kind's row may replace the
  // headers or move the token into the query.
  HttpTarget target{
      .destination = true,
      .method = "HEAD",
      .headers = row != nullptr && row->probe_headers != nullptr
                     ? row->probe_headers(config)
                     : kind::DestinationHeaders(config),
      .token_in_query = row != nullptr && row->probe_token_in_query,
  };
  if (HttpProbe(ctx, config, url, std::move(target), checks)) return;
  DialProbe(ctx, config, url, checks);
}

}  // namespace quorvane::diagnostic
