/*
 * Checks a destination record against a numbered list of rules and returns the first error, or an
 * empty one when all pass. Both public entry points run the same body and differ only in whether
 * the last step loads the TLS files. The kind found for the record supplies its required keys,
 * accepted signals and URL schemes, and its early and late hooks add rules of its own at fixed
 * places in the list. Because the first broken rule decides the text a user sees, moving a step
 * changes the result for records that break several.
 */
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
#include "src/destination/checks.h"
#include "src/destination/kind.h"
#include "src/kind/config.h"
#include "src/point/category.h"
#include "src/transport/tls.h"

namespace quorvane::destination {
namespace {

using base::Error;
using base::json::Value;

// Destinations read their integer settings saturated.
int64_t Int(const Value& config, std::string_view key, int64_t def) {
  // An oversized number such as 1e300 stays out of range this way and fails the range rules below
  // instead of wrapping into them.
  return kind::Int(config, key, def, kind::Numbers::kSaturate);
}

// The comparison is exact, so upper and lower case differ.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

// The names of a query's parameters. Every '&' or ';' separated part
// counts, and a name whose escapes do not decode is taken as written, so
// that no credential slips past because its pair is malformed.
std::vector<std::string> QueryNames(std::string_view query) {
  std::vector<std::string> out;
  size_t start = 0;
  // `<=` lets an empty part at the end count as well. For "a=1;password=p" (14 characters) the
  // parts start at 0 and 4 and give "a" and "password"; start then becomes 15 and the loop ends.
  while (start <= query.size()) {
    size_t end = query.find_first_of("&;", start);
    // Without this, end + 1 would wrap from npos to 0 and the loop would start over for ever.
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    // A part without '=' is a name as a whole, since substr cuts npos down to the length.
    std::string_view name = pair.substr(0, pair.find('='));
    base::Result<std::string> decoded = base::QueryUnescape(name);
    // "to%6Ben" becomes "token" here, so an escaped name is still recognised.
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
  // Relies on the numeric order of the enum: a category placed before kMetric is refused.
  return static_cast<int32_t>(c) >=
         static_cast<int32_t>(point::Category::kMetric);
}

// Keys whose non-empty value must be one of a few exact words.
struct EnumeratedKey {
  std::string_view key;
  // Lists of two words are padded with an empty string. That never accepts a wrong value, because
  // empty values are skipped before the lookup.
  std::array<std::string_view, 3> values;
};
constexpr EnumeratedKey kEnumeratedKeys[] = {
    {"method", {"POST", "PUT", "PATCH"}},
    {"bulk_action", {"index", "create"}},
    {"mode", {"list", "stream", "channel"}},
    {"api_version", {"v1", "v2"}},
    {"sasl", {"plain", "scram-sha-256", "scram-sha-512"}},
};

// The URL schemes a kind's address may use (scheme already lower case).
bool SchemeAllowed(const Kind& kind, std::string_view scheme) {
  // Refused before the lookup, where an empty entry in the kind's list would otherwise match it.
  if (scheme.empty()) return false;
  // An empty first entry means that the kind names no schemes of its own and takes HTTP(S).
  if (kind.schemes[0].empty()) return scheme == "http" || scheme == "https";
  return std::find(kind.schemes.begin(), kind.schemes.end(), scheme) !=
         kind.schemes.end();
}

Error CheckAddressURL(const Kind& kind, std::string_view raw) {
  base::Result<base::URL> u = base::ParseURL(raw);
  // ok() has to be tested first, as the fields can be read only from a parsed URL.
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

// Tells two mistakes apart: a word that is no category at all, and a category this destination
// does not take. The list is split at commas and each element is trimmed.
Error CheckSignals(const Descriptor& row, std::string_view signals) {
  for (std::string_view part : base::Split(signals, ',')) {
    const std::string_view element = base::TrimSpace(part);
    if (!ProcessingCategory(element)) return Error::New("signals 数据类型无效");
    bool accepted = false;
    for (const std::string& s : row.signals) {
      // "*" takes any category that has a name. In "logging," the second element is empty: it
      // passes the category test as another word for logging, but "*" does not cover it, so it is
      // refused.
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

// The four words match anywhere in the name and in any case, as in "X-Amz-Signature". The two key
// names must match whole, so "api_key_id" passes.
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

// An empty Error means valid. Rules that apply whatever the kind read a default when the setting
// is absent, so an unrelated kind is not troubled by them.
Error ValidateDestination(bool check_tls_files, const model::Destination& d) {
  // 1. The record's own check.
  QV_RETURN_IF_ERROR(d.Validate());
  // 2. A known kind.
  const Kind* kind = FindKind(d.Kind());
  if (kind == nullptr) {
    return Error::New(
        fmt::format("不支持的 Destination {}", base::Quote(d.Kind())));
  }
  const Descriptor* row = Lookup(kind->row.type);
  const Value& config = d.config;
  // 3. The kind's early rules (cloud kinds, remote-write tenant, gRPC kinds).
  if (kind->early != nullptr) QV_RETURN_IF_ERROR(kind->early(d));
  // 4. Required keys.
  for (const std::string& key : row->required) {
    // Only `url` and `token` have a field of their own in the record; other required keys are
    // looked up in the configuration alone.
    std::string_view value;
    if (key == "url") {
      value = RecordOrSetting(d.url, config, "url");
    } else if (key == "token") {
      value = RecordOrSetting(d.token, config, "token");
    } else {
      value = kind::String(config, key);
    }
    // Whitespace counts as missing, and so does a value that is not a string, such as an array of
    // brokers.
    if (base::IsBlank(value)) {
      return Error::New("缺少 Destination 配置：" + key);
    }
  }
  // 5. The address URL.
  const std::string_view address_url = RecordOrSetting(d.url, config, "url");
  // Empty is fine at this point: a kind that needs the URL has already failed on its required
  // keys.
  if (!address_url.empty()) {
    QV_RETURN_IF_ERROR(CheckAddressURL(*kind, address_url));
  }
  // 6. A socket address.
  const std::string_view address = kind::String(config, "address");
  if (!address.empty() && !HostPort(address)) {
    return Error::New("address 应为 host:port");
  }
  // 7. Send time-out.
  const int64_t timeout = Int(config, "timeout_seconds", 20);
  // Fractions are cut off first: 0.5 becomes 0 and fails, 120.9 becomes 120 and passes.
  if (timeout < 1 || timeout > 120) return Error::New("目标超时应为 1–120 秒");
  // 8. MQTT QoS, whatever the kind.
  const int64_t qos = Int(config, "qos", 1);
  // A number written as text is not read: "5" gives the default 1 and passes.
  if (qos < 0 || qos > 2) return Error::New("MQTT QoS 应为 0、1 或 2");
  // 9. Output encoding.
  if (!OneOf(kind::String(config, "encoding", "ndjson"),
             {"json", "ndjson", "text", "line_protocol", "protobuf"})) {
    // An empty string ends here too, because the default stands in for an absent value, not for an
    // empty one.
    return Error::New(
        "输出编码应为 json、ndjson、text、line_protocol 或 protobuf");
  }
  // 10. Output compression.
  const std::string_view compression =
      kind::String(config, "compression", "none");
  if (compression != "none" && compression != "gzip") {
    return Error::New("输出压缩应为 none 或 gzip");
  }
  // 11. Socket transport.
  const std::string_view transport = kind::String(config, "transport", "tcp");
  if (transport != "tcp" && transport != "udp") {
    return Error::New("目标传输协议应为 tcp 或 udp");
  }
  // 12. Enumerated keys.
  for (const EnumeratedKey& e : kEnumeratedKeys) {
    const std::string_view v = kind::String(config, e.key);
    // An empty value counts as not set and leaves the choice to the default.
    if (!v.empty() &&
        std::find(e.values.begin(), e.values.end(), v) == e.values.end()) {
      return Error::New(fmt::format("Destination {} 配置无效", e.key));
    }
  }
  // 13. Signals.
  const std::string_view signals = kind::String(config, "signals");
  if (!signals.empty()) QV_RETURN_IF_ERROR(CheckSignals(*row, signals));
  // 14. The kind's late rules (InfluxDB target, SQL identifiers, Kafka
  // brokers, SQS bodies).
  if (kind->late != nullptr) QV_RETURN_IF_ERROR(kind->late(d));
  // 15. TLS over UDP.
  if (kind->udp) {
    // The transport defaults to tcp, so this needs an explicit "udp". A `tls` given as the text
    // "true" does not count as set.
    if (kind::Bool(config, "tls") && transport == "udp") {
      return Error::New("UDP 不支持 TLS");
    }
  }
  // 16. Syslog facility, whatever the kind.
  const int64_t facility = Int(config, "facility", 1);
  if (facility < 0 || facility > 23)
    return Error::New("Syslog facility 应为 0–23");
  // 17. Kinds that compress.
  if (compression == "gzip" && !kind->gzip) {
    return Error::New("此 Destination 不支持 gzip 配置");
  }
  // 18. Service endpoints.
  for (std::string_view key : {"endpoint", "queue_url"}) {
    // Checked for any kind that carries these keys, required or not.
    const std::string_view raw = kind::String(config, key);
    if (raw.empty()) continue;
    base::Result<base::URL> u = base::ParseURL(raw);
    if (!u.ok() || u->host.empty() ||
        (u->scheme != "http" && u->scheme != "https") || u->user) {
      return Error::New(fmt::format("{} 应为 HTTP(S) URL", key));
    }
  }
  // 19. Client key pair.
  if (kind::String(config, "tls_cert").empty() !=
      kind::String(config, "tls_key").empty()) {
    return Error::New("TLS 证书与私钥须同时配置");
  }
  // 20. The TLS files themselves.
  if (check_tls_files) {
    // Comes last because it reads files; by now the certificate and key are known to be given
    // together or not at all.
    base::Result<transport::TlsSettings> tls = transport::TLS(config, false);
    if (!tls.ok()) {
      // Wrap keeps the cause, so a caller can still test for a particular TLS error with Is.
      return Error::Wrap("目标 TLS 配置无效：" + tls.error().message(),
                         tls.error());
    }
  }
  return Error();
}

// The record's field wins whenever it is not empty, even if it is only blanks. The result is a
// view into `own` or `config`, so neither may be a temporary that ends before the view is used.
std::string_view RecordOrSetting(const std::string& own, const Value& config,
                                 std::string_view key) {
  return own.empty() ? kind::String(config, key) : std::string_view(own);
}

// The host may be empty: ":514" passes, while "::1:9" fails for want of brackets.
bool HostPort(std::string_view s) { return base::SplitHostPort(s).ok(); }

// ASCII letters, digits and '_' with no digit in front: "events1" passes, "1events" does not.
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

// Each part between dots must be an identifier: "public.events" passes, and "public." fails on its
// empty last part. The number of parts is not limited.
Error CheckTableName(const Value& config) {
  for (std::string_view part :
       base::Split(kind::String(config, "table"), '.')) {
    if (!Identifier(part)) return Error::New("Destination 表名无效");
  }
  return Error();
}

}  // namespace quorvane::destination
