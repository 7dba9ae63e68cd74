#include "src/source/kinds/prometheus_scrape.h"

#include <string>
#include <vector>

#include "src/source/config.h"
#include "src/source/pull_config.h"
#include "src/base/strings.h"
#include "src/kind/probe.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

constexpr size_t kMaxScrapeTargets = 1000;

constexpr IntRange kScrapeRanges[] = {
    {"dns_sd_port", 9090, 1, 65535},
    {"max_targets", 256, 1, 1000},
    {"concurrency", 4, 1, 32},
    {"scrape_timeout_seconds", 10, 1, 120},
};

}  // namespace

Error PrometheusScrapeCheck(const model::ConfigMap& config) {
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

Error PrometheusScrapeNumbers(const model::ConfigMap& config) {
  return IntegerRanges(config, kScrapeRanges);
}

std::string PrometheusScrapeProbeUrl(const model::ConfigMap& config) {
  if (std::string_view url = TextValue(config, "url"); !url.empty()) {
    return std::string(url);
  }
  for (const std::string& entry : kind::UrlEntries(config.Find("urls"))) {
    if (base::TrimSpace(entry).empty()) continue;
    const std::string first = entry.substr(0, entry.find('\n'));
    if (!first.empty()) return first;
    break;
  }
  return std::string(TextValue(config, "http_sd_url"));
}

}  // namespace quorvane::source::kinds
