// The configuration rules of the gRPC kinds, run by their early hooks,
// before the required keys.

#include <cmath>
#include <set>
#include <string>

#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination {
namespace {

using base::Error;
using base::json::Value;

// Accepts codes 32 to 126, so a space passes and a tab does not. The cast matters where char is
// signed: the bytes of "é" would be negative there instead of above 126.
bool PrintableASCII(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 32 ||
        static_cast<unsigned char>(c) > 126) {
      return false;
    }
  }
  return true;
}

// At most five digits keep n at 99999 or less, so it cannot overflow before the range test:
// "65536" is refused there.
bool DecimalPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

// Upper case is absent because the names are lowered before they get here.
bool MetadataNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

Error ValidateGRPC(const model::Destination& d) {
  const Value& config = d.config;
  // 1. Scheme, host and port only.
  const std::string_view raw = RecordOrSetting(d.url, config, "url");
  base::Result<base::URL> u = base::ParseURL(raw);
  // force_query catches a bare "?" at the end, which leaves raw_query empty.
  if (!u.ok() || (u->scheme != "http" && u->scheme != "https") || u->user ||
      !u->raw_query.empty() || u->force_query || !u->fragment.empty() ||
      (!u->path.empty() && u->path != "/")) {
    return Error::New(
        "gRPC URL 应为 http(s)://host:port，不含路径、查询参数或凭证");
  }
  // 2. An explicit host and port.
  base::Result<base::HostPort> hp = base::SplitHostPort(u->host);
  if (!hp.ok() || hp->host.empty() || !DecimalPort(hp->port)) {
    return Error::New("gRPC URL 须明确指定 host:port");
  }
  // 3. The bearer token goes into metadata as it is.
  const std::string_view token = RecordOrSetting(d.token, config, "token");
  if (!PrintableASCII(token)) return Error::New("gRPC Token 须为可打印 ASCII");
  // 4. TLS settings only over https.
  for (std::string_view key :
       {"tls_ca", "tls_cert", "tls_key", "tls_server_name"}) {
    if (!kind::String(config, key).empty() && u->scheme != "https") {
      return Error::New("gRPC TLS 配置须使用 HTTPS URL");
    }
  }
  // 5. Receive limit: in range, then a whole number.
  const int64_t limit = kind::Int(config, "max_receive_bytes", 4194304,
                                  kind::Numbers::kSaturate);
  // The fraction is cut off before this test, so 512.5 gets the range text, while 2048.5 passes as
  // 2048 and fails the next test.
  if (limit < 1024 || limit > 67108864) {
    return Error::New("gRPC 响应上限应为 1024–67108864 字节");
  }
  // Text or null would slip through the range test on the default value, so the stored type is
  // looked at as well. 4096.0 passes as a whole double.
  if (const Value* v = config.Find("max_receive_bytes")) {
    const bool whole = v->kind() == base::json::Kind::kInt64 ||
                       v->kind() == base::json::Kind::kUint64 ||
                       (v->kind() == base::json::Kind::kDouble &&
                        std::trunc(v->double_value()) == v->double_value());
    if (!whole) return Error::New("gRPC 响应上限应为整数");
  }
  // 6. Extra call metadata.
  if (const Value* headers = config.Find("headers")) {
    if (!headers->is_object())
      return Error::New("gRPC headers 应为字符串值的对象");
    std::set<std::string> seen;
    for (const auto& member : headers->object()) {
      // Lowered first, so "Authorization" meets the character rule and "X-A" and "x-a" count as
      // duplicates.
      const std::string name = base::ToLower(member.first);
      // gRPC reserves the "grpc-" prefix, and "-bin" marks binary values, which a plain text
      // setting cannot carry.
      if (name.empty() || name.starts_with("grpc-") || name.ends_with("-bin") ||
          !seen.insert(name).second) {
        return Error::New("gRPC metadata 名称无效、保留或重复");
      }
      for (const char c : name) {
        if (!MetadataNameChar(c)) return Error::New("gRPC metadata 名称无效");
      }
      if (!member.second.is_string())
        return Error::New("gRPC metadata 值须为字符串");
      if (!PrintableASCII(member.second.string_value())) {
        return Error::New("gRPC metadata 值须为可打印 ASCII");
      }
    }
  }
  return Error();
}

}  // namespace quorvane::destination
