#include "src/source/pull_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/source/config.h"

namespace quorvane::source {

namespace {

using base::Error;
using base::json::Kind;
using base::json::Value;

constexpr size_t kMaxScrapeTargets = 1000;

// A present key must hold a whole number (an integer, or a finite float
// without fraction); the value read by Num must lie in [min, max].
Error IntegerRange(const model::ConfigMap& config, std::string_view key,
                   int64_t def, int64_t min, int64_t max) {
  if (const Value* v = config.Find(key); v != nullptr) {
    const bool whole =
        v->kind() == Kind::kInt64 || v->kind() == Kind::kUint64 ||
        (v->kind() == Kind::kDouble && std::isfinite(v->double_value()) &&
         std::trunc(v->double_value()) == v->double_value());
    if (!whole) return Error::New(fmt::format("{} 须为整数", key));
  }
  const int64_t n = Num(config, key, def);
  if (n < min || n > max) {
    return Error::New(fmt::format("{} 应为 {}–{}", key, min, max));
  }
  return Error();
}

struct Range {
  std::string_view key;
  int64_t def;
  int64_t min;
  int64_t max;
};

template <size_t N>
Error IntegerRanges(const model::ConfigMap& config, const Range (&ranges)[N]) {
  for (const Range& r : ranges) {
    QV_RETURN_IF_ERROR(IntegerRange(config, r.key, r.def, r.min, r.max));
  }
  return Error();
}

constexpr Range kRedisRanges[] = {
    {"batch_size", 100, 1, 1000},
    {"claim_idle_seconds", 60, 1, 86400},
};
constexpr Range kPaginationRanges[] = {
    {"max_pages", 100, 1, 1000},
    {"page_size", 100, 1, 10000},
    {"start_page", 1, 0, 1000000000},
    {"start_offset", 0, 0, 1000000000},
};
constexpr Range kScrapeRanges[] = {
    {"dns_sd_port", 9090, 1, 65535},
    {"max_targets", 256, 1, 1000},
    {"concurrency", 4, 1, 32},
    {"scrape_timeout_seconds", 10, 1, 120},
};

Error CheckRedis(const model::ConfigMap& config) {
  if (!base::SplitHostPort(TextValue(config, "address")).ok()) {
    return Error::New("Redis 地址应为 host:port");
  }
  const std::string_view mode = TextValue(config, "mode", "list");
  if (mode != "list" && mode != "channel" && mode != "stream") {
    return Error::New("Redis mode 应为 list、channel 或 stream");
  }
  if (mode != "stream") return Error();
  if (base::TrimSpace(TextValue(config, "group_id")).empty()) {
    return Error::New("Redis Streams 须配置消费组 group_id");
  }
  if (const std::string_view offset = TextValue(config, "offset", "latest");
      offset != "latest" && offset != "earliest") {
    return Error::New("Redis Streams 起始位置应为 latest 或 earliest");
  }
  if (const Value* v = config.Find("create_group");
      v != nullptr && !v->is_bool()) {
    return Error::New("create_group 须为布尔值");
  }
  return IntegerRanges(config, kRedisRanges);
}

Error CheckHttpClient(const model::ConfigMap& config) {
  QV_RETURN_IF_ERROR(HttpEndpoint(TextValue(config, "url")));
  const std::string_view pagination = TextValue(config, "pagination", "none");
  if (pagination != "none" && pagination != "link" && pagination != "cursor" &&
      pagination != "page" && pagination != "offset") {
    return Error::New(
        "HTTP pagination 应为 none、link、cursor、page 或 offset");
  }
  if (pagination == "none") return Error();
  if (TextValue(config, "method", "GET") != "GET") {
    return Error::New("HTTP 分页当前仅支持 GET");
  }
  const bool json = TextValue(config, "format", "json") == "json";
  if (pagination != "link" && !json) {
    return Error::New("游标/页码/偏移分页须使用 JSON");
  }
  if (const std::string_view end = TextValue(config, "pagination_end", "stop");
      end != "stop" && end != "restart") {
    return Error::New("分页结束方式应为 stop 或 restart");
  }
  for (std::string_view key : {"items_path", "next_cursor_path"}) {
    const std::string_view path = TextValue(config, key);
    if (!path.empty() && path.front() != '/') {
      return Error::New("JSON 路径应为 / 开头的 JSON Pointer");
    }
  }
  if (!TextValue(config, "items_path").empty() && !json) {
    return Error::New("JSON 数据路径须使用 JSON 格式");
  }
  for (std::string_view key :
       {"cursor_param", "page_param", "page_size_param"}) {
    if (config.Find(key) != nullptr &&
        base::TrimSpace(TextValue(config, key)).empty()) {
      return Error::New("HTTP 分页查询参数名称不能为空");
    }
  }
  return IntegerRanges(config, kPaginationRanges);
}

Error CheckScrape(const model::ConfigMap& config) {
  std::vector<std::string> targets = ConfigList(config, "urls");
  if (std::string_view url = TextValue(config, "url"); !url.empty()) {
    targets.emplace_back(url);
  }
  if (std::string_view sd = TextValue(config, "http_sd_url"); !sd.empty()) {
    targets.emplace_back(sd);
  }
  const size_t names = ConfigList(config, "dns_sd_names").size();
  if (targets.empty() && names == 0) {
    return Error::New("Prometheus 须填写 URL、多地址或服务发现配置");
  }
  if (targets.size() + names > kMaxScrapeTargets) {
    return Error::New("Prometheus 配置目标过多");
  }
  for (const std::string& target : targets) {
    QV_RETURN_IF_ERROR(HttpEndpoint(target));
  }
  if (const std::string_view type = TextValue(config, "dns_sd_type", "SRV");
      type != "SRV" && type != "A" && type != "AAAA") {
    return Error::New("DNS 服务发现类型应为 SRV、A 或 AAAA");
  }
  if (const std::string_view scheme =
          TextValue(config, "scrape_scheme", "http");
      scheme != "http" && scheme != "https") {
    return Error::New("抓取协议应为 http 或 https");
  }
  if (const std::string_view path =
          TextValue(config, "metrics_path", "/metrics");
      path.empty() || path.front() != '/' ||
      path.find_first_of("?#") != std::string_view::npos) {
    return Error::New("指标路径应为 / 开头且不含查询参数或片段");
  }
  return IntegerRanges(config, kScrapeRanges);
}

}  // namespace

base::Error ValidatePullConfig(const model::Flow& flow) {
  const std::string& kind = flow.source.type;
  if (kind == "redis") return CheckRedis(flow.source.config);
  if (kind == "http_client") return CheckHttpClient(flow.source.config);
  if (kind == "prometheus_scrape") return CheckScrape(flow.source.config);
  return Error();
}

base::Error ValidatePullNumbers(const model::Flow& flow) {
  const std::string& kind = flow.source.type;
  const model::ConfigMap& config = flow.source.config;
  if (kind == "redis") return IntegerRanges(config, kRedisRanges);
  if (kind == "http_client") return IntegerRanges(config, kPaginationRanges);
  if (kind == "prometheus_scrape") return IntegerRanges(config, kScrapeRanges);
  return Error();
}

base::Error HttpEndpoint(std::string_view url) {
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u.ok() || u->host.empty() ||
      (u->scheme != "http" && u->scheme != "https") || u->user.has_value() ||
      !u->fragment.empty() || !u->raw_fragment.empty()) {
    return Error::New("目标须为不含凭证或片段的 HTTP(S) URL");
  }
  return Error();
}

std::vector<std::string> ConfigList(const model::ConfigMap& config,
                                    std::string_view key) {
  std::vector<std::string> items;
  if (const Value* v = config.Find(key); v != nullptr && v->is_string()) {
    items.push_back(v->string_value());
  } else {
    items = Strings(config, key);
  }
  std::vector<std::string> out;
  for (const std::string& item : items) {
    size_t start = 0;
    while (start <= item.size()) {
      size_t stop = item.find_first_of("\r\n", start);
      if (stop == std::string::npos) stop = item.size();
      const std::string_view line =
          base::TrimSpace(std::string_view(item).substr(start, stop - start));
      if (!line.empty()) out.emplace_back(line);
      start = stop + 1;
    }
  }
  return out;
}

}  // namespace quorvane::source
