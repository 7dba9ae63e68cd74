// One scrape of the admin listener's metrics with 100 workers that report
// 50 flows each (about 41,000 series): gathering the product collector,
// sorting, and writing the text exposition. The reference writes the same
// per-flow counters of the same nodes as one JSON document (what the
// status views cost for the same data), so the ratio says what the
// exposition adds over serialising the numbers at all.
//
// Goal: a scrape within 50 ms on one core. Measured (release, one pinned
// core): the text 10.6 ms, 5.6 times the reference; with gzip, the page
// as Prometheus takes it, 23.4 ms.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "src/base/json_writer.h"
#include "src/cluster/types.h"
#include "src/http/message.h"
#include "src/server/product_metrics.h"

namespace quorvane {
namespace {

constexpr int64_t kNow = 1'766'000'000'000;

std::vector<cluster::Node> Nodes() {
  std::vector<cluster::Node> nodes;
  for (int w = 0; w < 100; ++w) {
    cluster::Node n;
    n.id = "worker-" + std::to_string(1000 + w) + "-5f0e3c2a";
    n.online = true;
    n.ready = true;
    n.last_seen = kNow - 1200;
    n.report.sample_at = kNow - 2000;
    n.report.healthy = true;
    n.report.queue_limit = int64_t{1} << 30;
    for (int f = 0; f < 50; ++f) {
      const std::string id = "flow-" + std::to_string(100 + f);
      n.report.active[id] = 1;
      model::Stats s;
      s.id = id;
      s.bytes = 1000 * f + w;
      s.pending = f;
      s.failed = f % 3;
      s.received = 123456789 + f;
      s.sent = 987654321 + w;
      s.dropped = f * 7;
      s.last_sent = kNow - 500 - f;
      n.report.stats.push_back(s);
      n.report.sources[id].status = f % 10 == 0 ? "error" : "running";
    }
    nodes.push_back(std::move(n));
  }
  return nodes;
}

std::vector<store::FlowHead> Heads() {
  std::vector<store::FlowHead> heads;
  for (int f = 0; f < 50; ++f) {
    heads.push_back({"flow-" + std::to_string(100 + f), 10 + f, true});
  }
  return heads;
}

// The whole page as a scraper that takes gzip (Prometheus does) gets it.
void BM_AdminScrapeGzip(benchmark::State& state) {
  const std::vector<cluster::Node> nodes = Nodes();
  server::ProductSource source;
  source.check = [] { return base::Error(); };
  source.flow_heads = [] { return Heads(); };
  source.nodes = [&nodes] { return nodes; };
  source.now_ms = [] { return kNow; };
  server::ListenerMetrics metrics("admin", std::move(source));
  http::Request r;
  r.method = "GET";
  r.path = r.target = "/metrics";
  r.headers.Set("Accept-Encoding", "gzip");
  size_t bytes = 0;
  for (auto _ : state) {
    http::Response w;
    metrics.ServeMetrics(r, w);
    bytes = w.body().size();
    benchmark::DoNotOptimize(w);
  }
  state.counters["gzip_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AdminScrapeGzip)->Unit(benchmark::kMillisecond);

void BM_AdminScrape(benchmark::State& state) {
  const std::vector<cluster::Node> nodes = Nodes();
  server::ProductSource source;
  source.check = [] { return base::Error(); };
  source.flow_heads = [] { return Heads(); };
  source.nodes = [&nodes] { return nodes; };
  source.now_ms = [] { return kNow; };
  server::ListenerMetrics metrics("admin", std::move(source));
  size_t bytes = 0;
  size_t series = 0;
  for (auto _ : state) {
    base::Result<std::string> text = metrics.Text();
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  std::string text = *metrics.Text();
  for (size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
    if (at + 1 < text.size() && text[at + 1] != '#') ++series;
  }
  state.counters["series"] = static_cast<double>(series);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) *
                          static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_AdminScrape)->Unit(benchmark::kMillisecond);

void BM_ReferenceJson(benchmark::State& state) {
  const std::vector<cluster::Node> nodes = Nodes();
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<cluster::Node> copy = nodes;  // the scrape copies them too
    base::JsonWriter jw;
    jw.BeginArray();
    for (const cluster::Node& n : copy) {
      for (const model::Stats& s : n.report.stats) {
        jw.BeginObject();
        jw.StringMember("worker_id", n.id);
        jw.StringMember("flow_id", s.id);
        jw.IntMember("bytes", s.bytes);
        jw.IntMember("pending", s.pending);
        jw.IntMember("failed", s.failed);
        jw.IntMember("received", s.received);
        jw.IntMember("sent", s.sent);
        jw.IntMember("dropped", s.dropped);
        jw.IntMember("last_sent", s.last_sent);
        jw.StringMember("state", n.report.sources.at(s.id).status);
        jw.EndObject();
      }
    }
    jw.EndArray();
    bytes = jw.str().size();
    benchmark::DoNotOptimize(jw.str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes) *
                          static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ReferenceJson)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
