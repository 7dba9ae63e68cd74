/*
 * Scrapes Prometheus targets in cycles. A cycle first gathers targets from fixed URLs, an HTTP
 * discovery answer and DNS names, then lets a small pool of threads fetch, parse, tag and emit
 * them one target at a time. The last good discovery results live in the adapter between cycles,
 * so a failed lookup does not empty the list. The workers share one position and one error under a
 * mutex. The configuration checks apply the same defaults and limits that the cycle reads later.
 */
#include "src/source/kinds/prometheus_scrape.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/strings.h"
#include "src/base/mutex.h"
#include "src/base/url.h"
#include "src/kind/probe.h"
#include "src/point/kvs.h"
#include "src/protocol/dns/dns.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/poll.h"
#include "src/source/prometheus.h"
#include "src/source/pull_config.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

// Bounds the entries written in the configuration, each DNS name counting as one; "max_targets"
// bounds what they resolve to.
constexpr size_t kMaxScrapeTargets = 1000;

// Stands for any failed target of a cycle, whichever target it was and whatever its own error
// said.
constexpr base::ErrorSentinel ErrScrapeFailed{
    "Prometheus 抓取或发现失败；其余目标已独立处理"};
constexpr base::ErrorSentinel ErrTooManyTargets{"Prometheus 目标超过上限"};
constexpr base::ErrorSentinel ErrSdAnswer{
    "HTTP 服务发现须返回 Prometheus JSON 目标分组"};
constexpr base::ErrorSentinel ErrSdTarget{"服务发现目标应为 host:port"};
constexpr base::ErrorSentinel ErrSdPath{"服务发现指标路径无效"};
constexpr base::ErrorSentinel ErrSdTooMany{"服务发现目标超过上限"};
constexpr base::ErrorSentinel ErrDnsFailed{"DNS 服务发现失败"};

using Labels = std::map<std::string, std::string>;

// One target group of an HTTP service-discovery answer.
struct Group {
  std::vector<std::string> targets;
  Labels labels;
};

// The answer as target groups, or nothing when it is not an array of
// objects whose "targets" are texts and whose "labels" map to texts.
std::optional<std::vector<Group>> Groups(std::string_view body) {
  // A null or absent "targets" or "labels" counts as empty, but a wrong type anywhere discards the
  // whole answer, so a half-read list never replaces the kept one.
  base::Result<base::json::Value> doc = base::json::Parse(body);
  if (!doc.ok() || !doc->is_array()) return std::nullopt;
  std::vector<Group> out;
  for (const base::json::Value& g : doc->array()) {
    if (!g.is_object()) return std::nullopt;
    Group group;
    if (const base::json::Value* t = g.Find("targets");
        t != nullptr && !t->is_null()) {
      if (!t->is_array()) return std::nullopt;
      for (const base::json::Value& target : t->array()) {
        if (!target.is_string()) return std::nullopt;
        group.targets.push_back(target.string_value());
      }
    }
    if (const base::json::Value* l = g.Find("labels");
        l != nullptr && !l->is_null()) {
      if (!l->is_object()) return std::nullopt;
      for (const base::json::Member& m : l->object()) {
        if (!m.second.is_string()) return std::nullopt;
        group.labels[m.first] = m.second.string_value();
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

bool ValidPort(std::string_view port) {
  // Five digits at most keep `n` at 99999 or below, so it cannot overflow; "65536" then fails the
  // range test, and "0" does too.
  if (port.empty() || port.size() > 5) return false;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

std::string_view LabelOr(const Labels& labels, const char* name,
                         std::string_view def) {
  // An empty label counts as absent. The result is a view into `labels` or `def`, so it must not
  // outlive either.
  auto it = labels.find(name);
  return it != labels.end() && !it->second.empty() ? it->second : def;
}

// The targets of one HTTP service-discovery answer, all or none.
base::Result<std::vector<ScrapeTarget>> HttpTargets(
    Adapter& adapter, const base::Context& ctx, HttpClient& client,
    std::string_view sd_url) {
  const model::ConfigMap& config = adapter.flow.source.config;
  QV_ASSIGN_OR_RETURN(HttpBody answer,
                      FetchBody(adapter, ctx, client, sd_url));
  // Only 200 counts as an answer; other statuses, even successful ones such as 204, are errors and
  // leave the previous targets in use.
  if (answer.status != 200) {
    return Error::New("远端 HTTP " + std::to_string(answer.status));
  }
  const std::string& type = answer.headers["Content-Type"];
  std::optional<std::vector<Group>> groups;
  // The prefix test lets parameters through, as in "application/json; charset=utf-8". Any other
  // type leaves `groups` unset and gives the same error as a malformed body.
  if (type.starts_with("application/json")) groups = Groups(answer.body);
  if (!groups) return ErrSdAnswer;
  const std::string_view scheme = TextValue(config, "scrape_scheme", "http");
  const std::string_view path = TextValue(config, "metrics_path", "/metrics");
  const int64_t max = Num(config, "max_targets", 256);
  std::vector<ScrapeTarget> out;
  for (Group& g : *groups) {
    for (const std::string& target : g.targets) {
      base::Result<base::HostPort> hp = base::SplitHostPort(target);
      if (!hp.ok() || !ValidPort(hp->port)) return ErrSdTarget;
      const std::string_view s = LabelOr(g.labels, "__scheme__", scheme);
      const std::string_view p = LabelOr(g.labels, "__metrics_path__", path);
      if (p.empty() || p.front() != '/' ||
          p.find_first_of("?#") != std::string_view::npos) {
        return ErrSdPath;
      }
      std::string url = std::string(s) + "://" + target + std::string(p);
      // The scheme label is free text up to here, so the assembled URL is checked as a whole.
      QV_RETURN_IF_ERROR(HttpEndpoint(url));
      // The labels are copied, not moved, because the group's next target needs them too.
      out.push_back({std::move(url), g.labels});
      // Tested after the append, so exactly `max` targets pass and the next one fails the answer;
      // the loop stops there instead of building a huge list.
      if (static_cast<int64_t>(out.size()) > max) return ErrSdTooMany;
    }
  }
  return out;
}

// The targets of one DNS name; nothing when the name does not exist.
base::Result<std::vector<ScrapeTarget>> DnsTargets(Adapter& adapter,
                                                   const base::Context& ctx,
                                                   std::string_view name) {
  namespace dns = protocol::dns;
  const model::ConfigMap& config = adapter.flow.source.config;
  const std::string_view type = TextValue(config, "dns_sd_type", "SRV");
  // Any text other than "SRV" and "AAAA" asks for A records; PrometheusScrapeCheck is what keeps
  // other values out.
  const dns::Type want = type == "SRV"    ? dns::Type::kSRV
                         : type == "AAAA" ? dns::Type::kAAAA
                                          : dns::Type::kA;
  // The platform's DNS server comes first, the system's is the fallback.
  std::string server =
      adapter.platform != nullptr ? adapter.platform->dns_server : "";
  if (server.empty()) server = dns::SystemServer();
  auto [dctx, cancel] = base::WithTimeout(
      ctx, std::chrono::seconds(Num(config, "scrape_timeout_seconds", 10)));
  base::Result<dns::Answer> answer = dns::Lookup(dctx, server, name, want);
  cancel();
  if (!answer.ok()) return ErrDnsFailed;
  const std::string scheme(TextValue(config, "scrape_scheme", "http"));
  const std::string path(TextValue(config, "metrics_path", "/metrics"));
  std::vector<ScrapeTarget> out;
  auto add = [&](std::string_view host, int port) {
    std::string address = host.find(':') != std::string_view::npos
                              ? "[" + std::string(host) + "]"
                              : std::string(host);
    out.push_back(
        {scheme + "://" + address + ":" + std::to_string(port) + path, {}});
  };
  // SRV records bring their own port, while plain addresses take "dns_sd_port".
  for (const dns::Srv& srv : answer->srvs) add(srv.target, srv.port);
  const int port = static_cast<int>(Num(config, "dns_sd_port", 9090));
  for (const std::string& a : answer->addresses) add(a, port);
  return out;
}

// The host and port of a target URL as written in it.
std::string Instance(std::string_view url) {
  base::Result<base::URL> u = base::ParseURL(url);
  return u.ok() ? u->host : std::string();
}

void SetMissing(point::Point& pt, const std::string& key,
                const std::string& value) {
  // An empty tag counts as missing, so what the exposition itself says wins over what is added
  // here.
  if (point::GetTag(pt.KVs(), key).empty()) pt.SetTag(key, value);
}

// Fetches, parses, tags and emits one target. Both the fetch and the emit run under the target's
// own time limit, so a slow target holds one worker no longer than its share allows.
Error ScrapeOne(Adapter& adapter, const base::Context& ctx, HttpClient& client,
                const ScrapeTarget& target, const std::string& job) {
  auto [tctx, cancel] = base::WithTimeout(
      ctx, std::chrono::seconds(
               Num(adapter.flow.source.config, "scrape_timeout_seconds", 10)));
  QV_ASSIGN_OR_RETURN(HttpBody body, FetchBody(adapter, tctx, client, target.url));
  QV_ASSIGN_OR_RETURN(std::vector<point::Point> points, Prometheus(body.body));
  const std::string instance = Instance(target.url);
  for (point::Point& pt : points) {
    for (const auto& [name, value] : target.labels) {
      // Labels starting with "__" steer discovery, as the scheme and path do, and are not put on
      // points.
      if (!name.starts_with("__")) SetMissing(pt, name, value);
    }
    // Comes after the target's labels, so a discovered `job` label beats the configured job name.
    SetMissing(pt, "job", job);
    SetMissing(pt, "instance", instance);
  }
  // Parsing and tagging take no context, so the limit is looked at again before anything is
  // emitted.
  if (tctx.Done()) return tctx.Err();
  return adapter.Points(tctx, "metric", points);
}

// The first number of each row is the default and repeats the fallback passed to Num above and
// below; change both together.
constexpr IntRange kScrapeRanges[] = {
    {"dns_sd_port", 9090, 1, 65535},
    {"max_targets", 256, 1, 1000},
    {"concurrency", 4, 1, 32},
    {"scrape_timeout_seconds", 10, 1, 120},
};

}  // namespace

// Discovery failures are remembered and the cycle goes on, while a bad URL or too many targets
// returns an empty list with the error.
std::pair<std::vector<ScrapeTarget>, Error> DiscoverTargets(
    Adapter& adapter, const base::Context& ctx, HttpClient& client) {
  const model::ConfigMap& config = adapter.flow.source.config;
  std::vector<ScrapeTarget> all;
  Error remembered;
  if (std::string_view url = TextValue(config, "url"); !url.empty()) {
    all.push_back({std::string(url), {}});
  }
  for (std::string& url : ConfigList(config, "urls")) {
    all.push_back({std::move(url), {}});
  }
  if (std::string_view sd = TextValue(config, "http_sd_url"); !sd.empty()) {
    base::Result<std::vector<ScrapeTarget>> found =
        HttpTargets(adapter, ctx, client, sd);
    if (found.ok()) {
      // Replaced only on success. After a failure the previous list is used again, which is empty
      // if no lookup has succeeded yet.
      adapter.scrape.http = std::move(*found);
    } else {
      remembered = found.error();
    }
    all.insert(all.end(), adapter.scrape.http.begin(),
               adapter.scrape.http.end());
  }
  for (const std::string& name : ConfigList(config, "dns_sd_names")) {
    base::Result<std::vector<ScrapeTarget>> found =
        DnsTargets(adapter, ctx, name);
    // Each name keeps its own list, so one failing name does not disturb the others.
    std::vector<ScrapeTarget>& kept = adapter.scrape.dns[name];
    if (found.ok()) {
      kept = std::move(*found);
    } else {
      remembered = found.error();
    }
    all.insert(all.end(), kept.begin(), kept.end());
  }
  std::vector<ScrapeTarget> distinct;
  std::set<std::string, std::less<>> seen;
  for (ScrapeTarget& t : all) {
    if (Error err = HttpEndpoint(t.url); !err.ok()) return {{}, err};
    // The first occurrence wins together with its labels: a URL set by hand and also discovered is
    // scraped without the discovered labels.
    if (!seen.insert(t.url).second) continue;
    distinct.push_back(std::move(t));
  }
  // Counted after duplicates are gone and across all origins, so fixed URLs use up the same
  // allowance.
  if (static_cast<int64_t>(distinct.size()) > Num(config, "max_targets", 256)) {
    return {{}, ErrTooManyTargets};
  }
  return {std::move(distinct), remembered};
}

Error ScrapeTargets(Adapter& adapter, const base::Context& ctx,
                    HttpClient& client) {
  std::pair<std::vector<ScrapeTarget>, Error> found =
      DiscoverTargets(adapter, ctx, client);
  const std::vector<ScrapeTarget>& targets = found.first;
  const model::ConfigMap& config = adapter.flow.source.config;
  std::string job(TextValue(config, "job_name"));
  // Without a "job_name" the flow's ID serves as the `job` tag.
  if (job.empty()) job = adapter.flow.id;
  struct Cycle {
    base::Mutex mu;
    size_t next QV_GUARDED_BY(mu) = 0;
    Error err QV_GUARDED_BY(mu);
  } cycle;
  {
    base::MutexLock l(&cycle.mu);
    // No worker runs yet; the lock is there because the field is declared as guarded. A later
    // scrape failure overwrites this discovery error.
    cycle.err = found.second;
  }
  // Three targets with a concurrency of 4 start three threads; no targets start none, and the
  // discovery error, if any, is returned.
  const size_t workers = std::min<size_t>(
      targets.size(),
      static_cast<size_t>(std::max<int64_t>(1, Num(config, "concurrency", 4))));
  // Each worker takes the next target in order until none is left or the
  // context ends; a target's failure only marks the cycle.
  auto work = [&] {
    while (true) {
      size_t i = 0;
      {
        base::MutexLock l(&cycle.mu);
        if (ctx.Done() || cycle.next >= targets.size()) return;
        // The index is taken under the lock and the scrape runs outside it, so each target goes to
        // one worker and workers do not wait on each other's fetches.
        i = cycle.next++;
      }
      if (Error err = ScrapeOne(adapter, ctx, client, targets[i], job);
          !err.ok()) {
        base::MutexLock l(&cycle.mu);
        cycle.err = ErrScrapeFailed;
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(work);
  // The workers refer to locals of this function, so all must be joined before it returns.
  for (std::thread& t : threads) t.join();
  base::MutexLock l(&cycle.mu);
  // The context's error is reported only if targets were left untaken; otherwise the cycle's own
  // result stands.
  if (ctx.Done() && cycle.next < targets.size()) return ctx.Err();
  return cycle.err;
}

// Needs at least one origin of targets, then checks each URL and the settings from which
// discovered URLs are built.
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
  // DnsTargets reads an unknown type as A, so a misspelling has to be caught here.
  if (const std::string_view type = TextValue(config, "dns_sd_type", "SRV");
      type != "SRV" && type != "A" && type != "AAAA") {
    return Error::New("DNS 服务发现类型应为 SRV、A 或 AAAA");
  }
  if (const std::string_view scheme =
          TextValue(config, "scrape_scheme", "http");
      scheme != "http" && scheme != "https") {
    return Error::New("抓取协议应为 http 或 https");
  }
  // The path is appended directly to host and port, hence the leading slash. HttpTargets applies
  // the same rule to a path that comes from a label.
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

// Picks one URL to probe: "url", then the first non-blank entry of "urls", then the discovery
// address. A configuration with DNS names alone has no URL to offer.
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
