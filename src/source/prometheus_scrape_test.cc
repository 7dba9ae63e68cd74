/*
 * Tests target discovery and scraping end to end, with local HTTP servers as metrics targets and
 * discovery endpoints, and with real dnsmasq and node exporter processes where they are installed.
 * A Scraper holds one adapter across several discoveries, because the last accepted target list
 * must survive from one to the next. Tests change what a server answers between calls, then
 * compare the URLs found, the error text and the tags of the decoded points.
 */
#include "src/source/kinds/prometheus_scrape.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/mutex.h"
#include "src/point/decode.h"
#include "src/testing/dnsmasq.h"
#include "src/source/poll.h"
#include "src/source/source_test_util.h"
#include "src/testing/node_exporter.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::source {
namespace {

using kinds::DiscoverTargets;
using kinds::ScrapeTargets;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// A scrape flow's adapter whose batches are kept; its workers emit from
// several threads at once.
class Scraper {
 public:
  explicit Scraper(const std::string& config) {
    // The third argument is the flow's identifier, which turns up as the job tag when the config
    // sets no job_name.
    adapter_.flow = TestFlow("prometheus_scrape", config, "flow-9");
    adapter_.emit = [this](const base::Context&, model::Batch b) {
      base::MutexLock l(&mu_);
      batches_.push_back(std::move(b));
      return base::Error();
    };
    platform.http_client = &NewPollClient;
    // Only a pointer is kept, so a test may still change the platform, for example its DNS server,
    // after construction. For the same reason a Scraper must not be moved.
    adapter_.platform = &platform;
    client_ = std::move(*adapter_.Client());
  }

  // Runs a single discovery and scrape without the poll loop and its interval.
  base::Error Cycle() { return ScrapeTargets(adapter_, base::Context(), *client_); }

  // The URLs of one discovery, and its error.
  std::pair<std::vector<std::string>, std::string> Discover() {
    // Both parts count: a failed discovery can return an error together with the targets kept from
    // before.
    auto [targets, err] = DiscoverTargets(adapter_, base::Context(), *client_);
    std::vector<std::string> urls;
    for (const ScrapeTarget& t : targets) urls.push_back(t.url);
    return {urls, err.ok() ? "" : err.message()};
  }

  size_t BatchCount() {
    base::MutexLock l(&mu_);
    return batches_.size();
  }

  // Every point emitted so far.
  std::vector<point::Point> Points() {
    // Decodes all batches again on each call, so the result covers every cycle so far and not just
    // the latest. The lock is held throughout because scrape workers may still be appending.
    base::MutexLock l(&mu_);
    std::vector<point::Point> out;
    for (const model::Batch& b : batches_) {
      EXPECT_EQ(b.category, "metric");
      point::DecoderLease dec = point::GetDecoder(
          {point::WithDecEncoding(point::Encoding::kProtobuf)});
      std::vector<point::Point> pts;
      EXPECT_TRUE(dec->Decode(*b.data, &pts).ok());
      out.insert(out.end(), pts.begin(), pts.end());
    }
    return out;
  }

  Adapter& adapter() { return adapter_; }
  Platform platform;

 private:
  Adapter adapter_;
  std::unique_ptr<HttpClient> client_;
  base::Mutex mu_;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
};

// A metrics target whose answer the test sets.
class Target {
 public:
  Target()
      : server_([this](const ReceivedRequest& r) {
          // Runs on the server's side while the test thread may be changing the answer, hence the
          // lock. The path is recorded even when the answer is an error.
          base::MutexLock l(&mu_);
          paths_.push_back(r.target);
          return answer_;
        }) {}

  void Answer(CannedResponse answer) {
    base::MutexLock l(&mu_);
    answer_ = std::move(answer);
  }
  std::vector<std::string> Paths() {
    base::MutexLock l(&mu_);
    return paths_;
  }
  std::string HostPort() const {
    return "127.0.0.1:" + std::to_string(server_.port());
  }
  std::string url(const std::string& path = "/metrics") const {
    return server_.url() + path;
  }

 private:
  base::Mutex mu_;
  CannedResponse answer_ QV_GUARDED_BY(mu_);
  std::vector<std::string> paths_ QV_GUARDED_BY(mu_);
  // Declared last so that it is destroyed first; its handler uses the mutex and the fields above.
  HttpTestServer server_;
};

CannedResponse Json(std::string body) {
  // The charset parameter is there on purpose: discovery must accept the JSON media type with
  // parameters after it.
  return {200, {{"Content-Type", "application/json; charset=utf-8"}},
          std::move(body)};
}

TEST(ScrapeDiscoveryTest, FixedTargets) {
  struct Case {
    const char* config;
    std::vector<std::string> urls;
    const char* error;
  };
  // The single url and the list are merged and duplicates dropped before the limit is applied: a,
  // a and c are two targets and fit a limit of 2, while a, b and c do not. One URL with
  // credentials refuses the entire list. The host names are never contacted, as only discovery
  // runs.
  const Case cases[] = {
      {R"({"url":"http://a:1/m","urls":["http://a:1/m","http://b:2/m"]})",
       {"http://a:1/m", "http://b:2/m"}, ""},
      {R"({"urls":"http://a:1/m\nhttp://b:2/m"})",
       {"http://a:1/m", "http://b:2/m"}, ""},
      // Commas separate nothing: one target.
      {R"({"urls":"http://a:1/m,http://b:2/m"})", {"http://a:1/m,http://b:2/m"},
       ""},
      {R"({"urls":"http://a:1/m\nhttp://u:p@b:2/m"})", {},
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {R"({"url":"http://a:1/m","urls":"http://b:2/m\nhttp://c:3/m","max_targets":2})",
       {}, "Prometheus 目标超过上限"},
      {R"({"url":"http://a:1/m","urls":"http://a:1/m\nhttp://c:3/m","max_targets":2})",
       {"http://a:1/m", "http://c:3/m"}, ""},
  };
  for (const Case& c : cases) {
    Scraper s(c.config);
    auto [urls, error] = s.Discover();
    EXPECT_EQ(urls, c.urls) << c.config;
    EXPECT_EQ(error, c.error) << c.config;
  }
}

TEST(ScrapeDiscoveryTest, HttpDiscoveryKeepsTheLastGoodAnswer) {
  Target sd;
  Target metrics;
  // The first group overrides the path and the second the scheme; what a group leaves out falls
  // back to http and /metrics.
  const std::string good =
      R"([{"targets":[")" + metrics.HostPort() +
      R"("],"labels":{"__metrics_path__":"/custom","team":"blue","__hidden":"x"}},)"
      R"({"targets":["other:9100"],"labels":{"__scheme__":"https"}}])";
  sd.Answer(Json(good));
  Scraper s(R"({"http_sd_url":")" + sd.url("/sd") + R"(","job_name":"node"})");
  const std::vector<std::string> want = {metrics.url("/custom"),
                                         "https://other:9100/metrics"};
  EXPECT_EQ(s.Discover(), std::make_pair(want, std::string()));

  // A refused answer keeps the last accepted list, with its error.
  struct Bad {
    CannedResponse answer;
    const char* error;
  };
  // The text/plain row carries the good body, so the media type alone causes the refusal. A 204 is
  // refused although it is a success status, and port 0, a missing port or a query in the metrics
  // path is invalid too.
  const Bad bad[] = {
      {Json(R"([{"targets":["noport"]}])"), "服务发现目标应为 host:port"},
      {Json(R"([{"targets":["h:0"]}])"), "服务发现目标应为 host:port"},
      {{200, {{"Content-Type", "text/plain"}}, good},
       "HTTP 服务发现须返回 Prometheus JSON 目标分组"},
      {Json(R"({"targets":[]})"), "HTTP 服务发现须返回 Prometheus JSON 目标分组"},
      {Json(R"([{"targets":["h:1"],"labels":{"__metrics_path__":"/m?x"}}])"),
       "服务发现指标路径无效"},
      {{204, {{"Content-Type", "application/json"}}, ""}, "远端 HTTP 204"},
      {{500, {}, ""}, "远端 HTTP 500"},
  };
  // One Scraper goes through all the bad answers, so the kept list must also survive several
  // failures in a row.
  for (const Bad& b : bad) {
    sd.Answer(b.answer);
    EXPECT_EQ(s.Discover(), std::make_pair(want, std::string(b.error)))
        << b.error;
  }

  // The group's labels become tags unless the sample has its own; names
  // beginning "__" never do.
  sd.Answer(Json(R"([{"targets":[")" + metrics.HostPort() +
                 R"("],"labels":{"__metrics_path__":"/custom","team":"blue","__hidden":"x"}}])"));
  // One sample without labels takes every added tag; the other two bring their own team or job,
  // which must win.
  metrics.Answer({200, {}, "up 1\nup_team{team=\"red\"} 1\nup_job{job=\"own\"} 1\n"});
  ASSERT_TRUE(s.Cycle().ok());
  EXPECT_EQ(metrics.Paths().back(), "/custom");
  std::map<std::string, std::map<std::string, std::string>> tags;
  for (const point::Point& p : s.Points()) {
    for (const auto& [k, v] : p.MapTags()) tags[p.Name()][k] = v;
  }
  ASSERT_EQ(tags.size(), 3u);
  // The whole map is compared, which also proves that neither __metrics_path__ nor __hidden became
  // a tag. The instance is the target's host and port without the path.
  EXPECT_EQ(tags["up"], (std::map<std::string, std::string>{
                            {"team", "blue"},
                            {"job", "node"},
                            {"instance", metrics.HostPort()}}));
  EXPECT_EQ(tags["up_team"]["team"], "red");
  EXPECT_EQ(tags["up_job"]["job"], "own");
}

// The poller ends its run at the first failed cycle and the runner starts
// another on the same adapter: the targets found before still hold when
// the discovery endpoint then fails.
TEST(ScrapeDiscoveryTest, LastGoodTargetsOutliveThePollRun) {
  Target sd;
  Target metrics;
  sd.Answer(Json(R"([{"targets":[")" + metrics.HostPort() + R"("]}])"));
  metrics.Answer({500, {}, ""});
  Scraper s(R"({"http_sd_url":")" + sd.url("/sd") + R"(","interval_seconds":1})");
  // Discovery succeeds but the target answers 500, so the first run ends with its targets
  // remembered and nothing emitted.
  EXPECT_EQ(PollHTTP(s.adapter(), base::Context()).message(),
            "Prometheus 抓取或发现失败；其余目标已独立处理");
  EXPECT_EQ(s.BatchCount(), 0u);

  sd.Answer({503, {}, ""});
  metrics.Answer({200, {}, "up 1\n"});
  // Now discovery fails and the target works. The remembered target is still scraped and its batch
  // emitted, yet the run ends with the discovery error.
  EXPECT_EQ(PollHTTP(s.adapter(), base::Context()).message(), "远端 HTTP 503");
  EXPECT_EQ(s.BatchCount(), 1u);
  // One scrape per run: each run stopped after its first cycle instead of waiting for the next
  // interval.
  EXPECT_EQ(metrics.Paths().size(), 2u);
}

TEST(ScrapeDiscoveryTest, JobFallsBackToTheFlow) {
  Target metrics;
  metrics.Answer({200, {}, "up 1\n"});
  Scraper s(R"({"url":")" + metrics.url() + R"("})");
  ASSERT_TRUE(s.Cycle().ok());
  std::vector<point::Point> pts = s.Points();
  ASSERT_EQ(pts.size(), 1u);
  EXPECT_EQ(point::GetTag(pts[0].KVs(), "job"), "flow-9");
  EXPECT_EQ(point::GetTag(pts[0].KVs(), "instance"), metrics.HostPort());
}

// A UDP socket on loopback that never answers: a DNS server that times out.
class SilentDns {
 public:
  // The port is bound but never read. On an unbound port the system could report the query as
  // unreachable at once, and the time-out would not be exercised.
  SilentDns() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentDns() { ::close(fd_); }
  std::string server() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(ScrapeDiscoveryTest, DnsDiscovery) {
  if (!testing::Dnsmasq::Installed()) GTEST_SKIP() << "dnsmasq absent";
  // Two SRV records share one name, a.test has only an IPv4 address and six.test only an IPv6 one.
  testing::Dnsmasq dns({"--srv-host=_node._tcp.test,127.0.0.1,9100",
                              "--srv-host=_node._tcp.test,localhost,9200,1",
                              "--host-record=a.test,127.0.0.5",
                              "--host-record=six.test,::1"});
  ASSERT_TRUE(dns.ready()) << dns.Stderr();
  struct Case {
    const char* config;
    std::vector<std::string> urls;
  };
  // SRV answers bring their own ports, while address look-ups take dns_sd_port, or 9090 when it is
  // not set. six.test has no A record and simply adds no target. An IPv6 address is put in
  // brackets so that its colons are not read as the port separator, and a name that does not exist
  // gives an empty list, not an error.
  const Case cases[] = {
      {R"({"dns_sd_names":"_node._tcp.test"})",
       {"http://127.0.0.1:9100/metrics", "http://localhost:9200/metrics"}},
      {R"({"dns_sd_names":["a.test","six.test"],"dns_sd_type":"A","dns_sd_port":9300,"metrics_path":"/m"})",
       {"http://127.0.0.5:9300/m"}},
      {R"({"dns_sd_names":"six.test","dns_sd_type":"AAAA","scrape_scheme":"https"})",
       {"https://[::1]:9090/metrics"}},
      {R"({"dns_sd_names":"gone.test"})", {}},
  };
  for (const Case& c : cases) {
    Scraper s(c.config);
    s.platform.dns_server = dns.server();
    EXPECT_EQ(s.Discover(), std::make_pair(c.urls, std::string())) << c.config;
  }

  // A name that stops existing empties its targets without an error; a
  // look-up that times out keeps them and fails the discovery.
  Scraper s(R"({"dns_sd_names":"_node._tcp.test","scrape_timeout_seconds":1})");
  s.platform.dns_server = dns.server();
  // This first discovery fills the remembered list that the failing look-up below has to fall back
  // on.
  const std::vector<std::string> found = s.Discover().first;
  ASSERT_EQ(found.size(), 2u);
  SilentDns silent;
  s.platform.dns_server = silent.server();
  EXPECT_EQ(s.Discover(), std::make_pair(found, std::string("DNS 服务发现失败")));
  // The config is swapped on the same adapter so that its remembered targets stay in play. The
  // added name does not exist, which must neither fail the discovery nor disturb the targets of
  // the other name.
  s.adapter().flow.source.config = Config(
      R"({"dns_sd_names":["_node._tcp.test","gone.test"],"scrape_timeout_seconds":1})");
  s.platform.dns_server = dns.server();
  EXPECT_EQ(s.Discover(), std::make_pair(found, std::string()));
}

TEST(ScrapeCycleTest, NodeExportersOneTargetTimingOut) {
  if (!testing::NodeExporter::Installed()) GTEST_SKIP() << "node exporter absent";
  testing::NodeExporter a, b, c;
  ASSERT_TRUE(a.Up()) << a.Log();
  ASSERT_TRUE(b.Up()) << b.Log();
  ASSERT_TRUE(c.Up()) << c.Log();
  Target slow;
  // The answer is held back for 60 seconds against a scrape time-out of 1, so this target fails by
  // time and not by status.
  slow.Answer({200, {}, "up 1\n", std::chrono::seconds(60)});

  // Too many targets: nothing is asked at all.
  {
    // Three targets against a limit of 2: the list is refused as a whole, not cut down to the
    // first two.
    Scraper s(R"({"urls":[")" + a.url() + R"(",")" + b.url() + R"(",")" +
              c.url() + R"("],"max_targets":2})");
    EXPECT_EQ(s.Cycle().message(), "Prometheus 目标超过上限");
    EXPECT_EQ(s.BatchCount(), 0u);
  }

  // With two workers for four targets, the slow one ties up a worker until it times out while the
  // other targets still have to be scraped.
  Scraper s(R"({"urls":[")" + a.url() + R"(",")" + slow.url() + R"(",")" +
            b.url() + R"(",")" + c.url() +
            R"("],"concurrency":2,"scrape_timeout_seconds":1,"job_name":"node"})");
  EXPECT_EQ(s.Cycle().message(),
            "Prometheus 抓取或发现失败；其余目标已独立处理");
  // One batch for each target that answered; the one that timed out adds none.
  EXPECT_EQ(s.BatchCount(), 3u);
  std::set<std::string> instances;
  for (const point::Point& p : s.Points()) {
    // An exporter yields many points, so the set reduces them to the distinct targets they came
    // from.
    instances.insert(std::string(point::GetTag(p.KVs(), "instance")));
    EXPECT_EQ(point::GetTag(p.KVs(), "job"), "node");
  }
  const auto host = [](const testing::NodeExporter& e) {
    return "127.0.0.1:" + std::to_string(e.port());
  };
  EXPECT_EQ(instances, (std::set<std::string>{host(a), host(b), host(c)}));

  // An exporter found through an SRV record is scraped like a fixed one.
  if (!testing::Dnsmasq::Installed()) return;
  // The record names the port exporter a really listens on, so the discovered address can be
  // scraped.
  testing::Dnsmasq dns(
      {"--srv-host=_node._tcp.test,127.0.0.1," + std::to_string(a.port())});
  ASSERT_TRUE(dns.ready()) << dns.Stderr();
  Scraper found(R"({"dns_sd_names":"_node._tcp.test"})");
  found.platform.dns_server = dns.server();
  EXPECT_TRUE(found.Cycle().ok());
  ASSERT_EQ(found.BatchCount(), 1u);
  EXPECT_EQ(point::GetTag(found.Points().front().KVs(), "instance"), host(a));
}

}  // namespace
}  // namespace quorvane::source
