/*
 * Gathers the metrics of a ListenerMetrics and searches the exposition text for whole lines.
 * Source and Reported build a pretend store and its workers around the fixed instant kNow, so
 * report ages are exact and independent of the system clock. Three tests call Text directly, for
 * cluster scope, a failing store check and local scope. The last sends requests through Serve and
 * a router to ServeMetrics, then unpacks the gzip body to read the request counts.
 */
#include "src/server/product_metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/io.h"
#include "src/http/router.h"
#include "src/transport/decompress.h"

namespace quorvane::server {
namespace {

// Unix milliseconds, so kNow - 1000 is printed in seconds as 1.759999999e+09.
constexpr int64_t kNow = 1'760'000'000'000;

// Matching up to the line end keeps an expected value of 1 from being found in 10. The second
// search covers the first line of the text, which no newline precedes.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos ||
         text.rfind(line + "\n", 0) == 0;
}
// The newline before the name passes over HELP and TYPE lines, which start with '#'. The character
// after it keeps quorvane_workers from matching a longer name.
bool HasSeries(const std::string& text, const std::string& name) {
  return text.find("\n" + name + "{") != std::string::npos ||
         text.find("\n" + name + " ") != std::string::npos;
}

cluster::Node Reported(std::string id, int64_t sample_at) {
  cluster::Node n;
  n.id = std::move(id);
  n.online = true;
  n.ready = true;
  n.last_seen = kNow - 1000;
  n.report.sample_at = sample_at;
  n.report.healthy = true;
  n.report.queue_limit = 1000;
  n.report.inflight_inputs = 2;
  n.report.active = {{"f1", 1}};
  model::Stats s;
  s.id = "f1";
  s.bytes = 10;
  s.pending = 2;
  s.failed = 1;
  s.received = 5;
  s.sent = 4;
  s.dropped = 1;
  s.last_sent = kNow - 2500;
  n.report.stats = {s};
  // Flow "f9" has a source state but no counters, so it must leave no series.
  n.report.sources = {{"f1", source::State{.status = "running"}},
                      {"f9", source::State{.status = "running"}}};
  return n;
}

ProductSource Source(std::vector<cluster::Node> nodes, bool healthy = true) {
  ProductSource s;
  s.check = [healthy] {
    return healthy ? base::Error() : base::Error::New("disk gone");
  };
  s.flow_heads = [] {
    // One flow published and enabled, one neither: configured 2, enabled 1, published 1.
    return std::vector<store::FlowHead>{{"f1", 3, true}, {"f2", 0, false}};
  };
  s.nodes = [nodes] { return nodes; };
  s.now_ms = [] { return kNow; };
  return s;
}

// A failed gather is recorded here and gives an empty text, so the caller's line checks still run.
std::string Scrape(ProductSource source) {
  ListenerMetrics m("admin", std::move(source));
  base::Result<std::string> text = m.Text();
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : std::string();
}

TEST(ProductMetricsTest, ClusterScope) {
  // Sampled 2 s before kNow, well within the 15 s limit, so this report is fresh.
  cluster::Node fresh = Reported("w1", kNow - 2000);
  cluster::Node joined;  // joined, never reported
  joined.id = "w2";
  joined.online = true;
  joined.draining = true;
  // 16 s old, just past the limit: available but not fresh. Its zero queue limit must be left out,
  // and its unfamiliar state must turn into "unknown".
  cluster::Node old = Reported("w3", kNow - 16000);
  old.report.queue_limit = 0;
  old.report.sources["f1"].status = "exploded";
  // 6 s ahead of kNow, past the 5 s allowed, so it is not fresh either.
  cluster::Node ahead = Reported("w4", kNow + 6000);
  cluster::Node removed = Reported("w5", kNow);
  removed.removed = true;
  // Four of the five workers count, as the removed one is skipped. All four are online, three are
  // ready because "w2" is not, and only "w2" is draining.
  const std::string t = Scrape(Source({fresh, joined, old, ahead, removed}));

  for (const char* line : {
           R"(quorvane_role_info{role="server"} 1)",
           R"(quorvane_scope_info{scope="cluster"} 1)",
           "quorvane_store_healthy 1",
           "quorvane_metrics_snapshot_success 1",
           R"(quorvane_flows{state="configured"} 2)",
           R"(quorvane_flows{state="enabled"} 1)",
           R"(quorvane_flows{state="published"} 1)",
           R"(quorvane_flow_revision{flow_id="f1"} 3)",
           R"(quorvane_flow_enabled{flow_id="f2"} 0)",
           R"(quorvane_workers{state="registered"} 4)",
           R"(quorvane_workers{state="online"} 4)",
           R"(quorvane_workers{state="ready"} 3)",
           R"(quorvane_workers{state="draining"} 1)",
           R"(quorvane_worker_report_fresh{worker_id="w1"} 1)",
           R"(quorvane_worker_report_available{worker_id="w2"} 0)",
           R"(quorvane_worker_report_fresh{worker_id="w2"} 0)",
           R"(quorvane_worker_online{worker_id="w2"} 1)",
           R"(quorvane_worker_draining{worker_id="w2"} 1)",
           R"(quorvane_worker_report_available{worker_id="w3"} 1)",
           R"(quorvane_worker_report_fresh{worker_id="w3"} 0)",
           R"(quorvane_worker_report_available{worker_id="w4"} 1)",
           R"(quorvane_worker_report_fresh{worker_id="w4"} 0)",
           R"(quorvane_worker_last_seen_timestamp_seconds{worker_id="w1"} 1.759999999e+09)",
           R"(quorvane_flow_last_sent_timestamp_seconds{worker_id="w1",flow_id="f1"} 1.7599999975e+09)",
           R"(quorvane_flow_received_batches_total{worker_id="w1",flow_id="f1"} 5)",
           R"(quorvane_queue_used_bytes{worker_id="w1"} 10)",
           R"(quorvane_queue_limit_bytes{worker_id="w1"} 1000)",
           R"(quorvane_worker_http_inflight_requests{worker_id="w1"} 2)",
           R"(quorvane_source_state{worker_id="w1",flow_id="f1",state="running"} 1)",
           R"(quorvane_source_state{worker_id="w3",flow_id="f1",state="unknown"} 1)",
           "# TYPE quorvane_flow_sent_points_total counter",
       }) {
    EXPECT_TRUE(HasLine(t, line)) << line << "\n" << t;
  }
  // Nothing from a report the joined worker never sent, nothing of the
  // removed worker, no queue limit of 0, no state of a flow without
  // counters.
  for (const char* absent : {
           R"(worker_report_timestamp_seconds{worker_id="w2"})",
           R"(worker_store_healthy{worker_id="w2"})",
           R"(queue_used_bytes{worker_id="w2"})",
           R"(worker_id="w5")",
           R"(quorvane_queue_limit_bytes{worker_id="w3"})",
           R"(flow_id="f9")",
       }) {
    // A plain substring search, so the fragments need neither the metric prefix nor a value.
    EXPECT_EQ(t.find(absent), std::string::npos) << absent;
  }
}

TEST(ProductMetricsTest, FailingStoreCheckStopsTheSnapshot) {
  // The worker has a fresh report, so the missing worker series come from the failed check and not
  // from a lack of data. Scrape also expects the gather itself to succeed.
  const std::string t = Scrape(Source({Reported("w1", kNow)}, false));
  EXPECT_TRUE(HasLine(t, "quorvane_store_healthy 0")) << t;
  EXPECT_TRUE(HasLine(t, "quorvane_metrics_snapshot_success 0")) << t;
  EXPECT_EQ(t.find("flow_id="), std::string::npos) << t;
  EXPECT_EQ(t.find("worker_id="), std::string::npos) << t;
  EXPECT_FALSE(HasSeries(t, "quorvane_workers")) << t;
}

TEST(ProductMetricsTest, LocalScope) {
  ProductSource s = Source({});
  // Collect picks its scope by whether this function is set, so clearing it selects local scope.
  s.nodes = nullptr;
  s.local_node = [] { return Reported("self", kNow); };
  ListenerMetrics m("ingest", std::move(s));
  const std::string t = *m.Text();
  EXPECT_TRUE(HasLine(t, R"(quorvane_role_info{role="worker"} 1)")) << t;
  EXPECT_TRUE(HasLine(t, R"(quorvane_scope_info{scope="local"} 1)")) << t;
  EXPECT_TRUE(HasLine(t, R"(quorvane_worker_ready{worker_id="self"} 1)")) << t;
  for (const char* name : {"quorvane_workers", "quorvane_worker_online",
                           "quorvane_worker_last_seen_timestamp_seconds"}) {
    // These three come from the manager's view and must be absent, not 0, in local scope.
    EXPECT_FALSE(HasSeries(t, name)) << name;
  }
}

TEST(ProductMetricsTest, RequestsCountedExceptMetricsAndGzip) {
  ListenerMetrics m("admin", Source({}));
  http::Router routes;
  ASSERT_TRUE(routes
                  .Handle("GET /metrics",
                          [&m](http::Request& r, http::Response& w) {
                            m.ServeMetrics(r, w);
                          })
                  .ok());
  http::Handler inner = [&routes](http::Request& r, http::Response& w) {
    routes.Serve(r, w);
  };
  // Sends one GET the way a listener would, through m.Serve to the router, which leads back to m
  // for "/metrics".
  auto serve = [&](std::string path, std::string accept = "") {
    http::Request r;
    r.method = "GET";
    r.path = r.target = std::move(path);
    if (!accept.empty()) r.headers.Set("Accept-Encoding", accept);
    http::Response w;
    m.Serve(r, w, inner);
    return w;
  };
  // No route matches, so this is a 404, and the one request that should be counted.
  serve("/nowhere");
  // A plain scrape answered before the gzip one, so if scrapes were counted, the next text would
  // show it.
  serve("/metrics");
  http::Response w = serve("/metrics", "gzip, deflate");
  EXPECT_EQ(w.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(w.headers().Get("Content-Type"),
            "text/plain; version=0.0.4; charset=utf-8");
  base::StringReader compressed(w.body());
  auto gz = transport::NewGzipReader(compressed);
  ASSERT_TRUE(gz.ok());
  // Reads at most 1 << 24 bytes, or 16 MiB, of unpacked text.
  base::Result<std::string> t = base::ReadAtMost(**gz, 1 << 24);
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE(HasLine(
      *t,
      R"(quorvane_http_requests_total{listener="admin",code="404",method="get"} 1)"))
      << *t;
  EXPECT_TRUE(HasLine(
      *t,
      R"(quorvane_http_request_duration_seconds_count{listener="admin",code="404",method="get"} 1)"))
      << *t;
  // The earlier scrape succeeded, so a series with code 200 would mean that "/metrics" had been
  // counted.
  EXPECT_EQ(t->find(R"(code="200")"), std::string::npos) << *t;
  EXPECT_TRUE(HasSeries(*t, "process_open_fds"));
}

}  // namespace
}  // namespace quorvane::server
