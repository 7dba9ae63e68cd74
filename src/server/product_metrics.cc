/*
 * Builds the metrics that one HTTP listener exposes. Product series are computed afresh from a
 * ProductSource at each gather, while a request counter and a duration histogram accumulate as
 * requests pass through Serve. One registry holds both kinds; Text gathers it, and ServeMetrics
 * wraps Text in a slot limit, a time check and gzip. Whether the source has a nodes function
 * decides between cluster and local scope, and with it which series exist. A failed store check or
 * snapshot read is reported as a gauge, not as an error of the collector.
 */
#include "src/server/product_metrics.h"

#include <chrono>
#include <utility>

#include "src/base/clock.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/store/facets.h"
#include "src/transport/gzip.h"
#include "src/web/console.h"

namespace quorvane::server {

namespace {

using metrics::Desc;
using metrics::Type;

// Adds the common prefix, so the table below holds short names: "flows" becomes quorvane_flows.
Desc G(const char* name, const char* help, std::vector<std::string> labels) {
  return Desc{std::string("quorvane_") + name, help, Type::kGauge,
              std::move(labels)};
}
// The same for a counter. The collector passes on the totals a report carries and keeps none of
// its own.
Desc C(const char* name, const char* help, std::vector<std::string> labels) {
  return Desc{std::string("quorvane_") + name, help, Type::kCounter,
              std::move(labels)};
}

// These must stay above the table: namespace-scope objects in one source file are initialized from
// top to bottom, and the descriptions copy these vectors. Label values are matched by position, so
// their order in Collect must follow the order here.
const std::vector<std::string> kW = {"worker_id"};
const std::vector<std::string> kWF = {"worker_id", "flow_id"};

// The product table, in its order.
const Desc kRoleInfo = G("role_info", "The role served by this endpoint.",
                         {"role"});
const Desc kScopeInfo =
    G("scope_info", "Cluster reports or local telemetry served by this endpoint.",
      {"scope"});
const Desc kStoreHealthy =
    G("store_healthy", "Whether the endpoint's native store is healthy.", {});
const Desc kSnapshotSuccess =
    G("metrics_snapshot_success",
      "Whether the endpoint's product telemetry was read successfully.", {});
const Desc kFlows =
    G("flows", "Number of configured, enabled or published flows in this store.",
      {"state"});
const Desc kFlowEnabled =
    G("flow_enabled", "Whether a flow is enabled in this store.", {"flow_id"});
const Desc kFlowRevision = G(
    "flow_revision", "Published configuration revision in this store.",
    {"flow_id"});
const Desc kWorkers = G(
    "workers",
    "Number of non-removed workers by control state; cluster scope only.",
    {"state"});
const Desc kWorkerOnline =
    G("worker_online",
      "Whether the manager has a live worker control connection; cluster "
      "scope only.",
      kW);
const Desc kWorkerReady =
    G("worker_ready", "Whether the worker reports admission readiness.", kW);
const Desc kWorkerDraining =
    G("worker_draining", "Whether the worker is draining.", kW);
const Desc kWorkerDrained =
    G("worker_drained", "Last reported successful drain completion.", kW);
const Desc kReportAvailable =
    G("worker_report_available",
      "Whether the worker has a queue telemetry report.", kW);
// The limits named in this help text stand in Collect as 15000 and 5000 milliseconds; change both
// together.
const Desc kReportFresh =
    G("worker_report_fresh",
      "Whether the report is available, online, within 15 seconds and not "
      "over 5 seconds ahead.",
      kW);
const Desc kReportTimestamp =
    G("worker_report_timestamp_seconds",
      "Worker report timestamp, in Unix seconds.", kW);
const Desc kLastSeen = G("worker_last_seen_timestamp_seconds",
                         "Manager's last control exchange timestamp, in Unix "
                         "seconds; cluster scope only.",
                         kW);
const Desc kWorkerStoreHealthy = G(
    "worker_store_healthy", "Last reported native worker store health.", kW);
const Desc kActiveFlows =
    G("worker_active_flows", "Last reported active source tasks.", kW);
const Desc kInflight =
    G("worker_http_inflight_requests",
      "Last reported admitted HTTP source requests still in flight.", kW);
// Left out for a worker whose reported limit is 0 or less.
const Desc kQueueLimit =
    G("queue_limit_bytes",
      "Worker logical queue capacity, not physical disk capacity.", kW);
const Desc kQueueUsed =
    G("queue_used_bytes",
      "Last known worker logical queue bytes, including failed batches.", kW);
const Desc kQueuePending =
    G("queue_pending_batches", "Last known worker pending batches.", kW);
const Desc kQueueFailed = G("queue_failed_batches",
                            "Last known worker permanently failed batches.", kW);
const Desc kFlowQueueUsed =
    G("flow_queue_used_bytes",
      "Last known logical queue bytes per worker and flow.", kWF);
const Desc kFlowPending = G("flow_pending_batches",
                            "Last known pending batches per worker and flow.",
                            kWF);
const Desc kFlowFailed =
    G("flow_failed_batches",
      "Last known permanently failed batches per worker and flow.", kWF);
const Desc kFlowReceived =
    C("flow_received_batches_total",
      "Durably accepted input batches per worker and flow.", kWF);
const Desc kFlowSent = C("flow_sent_points_total",
                         "Acknowledged destination point deliveries per worker "
                         "and flow; fan-out counts each delivery.",
                         kWF);
const Desc kFlowDropped =
    C("flow_dropped_points_total",
      "Points filtered by pipeline processing per worker and flow.", kWF);
const Desc kFlowLastSent =
    G("flow_last_sent_timestamp_seconds",
      "Last successful delivery timestamp, in Unix seconds.", kWF);
// The value is a constant 1 and the state sits in a label, so a change of state ends one series
// and starts another.
const Desc kSourceState =
    G("source_state",
      "Last reported source state, one series for the reported state.",
      {"worker_id", "flow_id", "state"});

double B(bool b) { return b ? 1 : 0; }
// Converting before the division keeps the fraction: 1759999997500 ms becomes 1759999997.5 s.
double Seconds(int64_t ms) { return static_cast<double>(ms) / 1000; }

// Limits the label to seven values whatever a report holds. The view returned points to a string
// literal, not into `status`, so it stays valid after the argument is gone.
std::string_view SourceStateLabel(std::string_view status) {
  for (std::string_view s :
       {"running", "stopped", "standby", "waiting", "connecting", "error"}) {
    if (status == s) return s;
  }
  return "unknown";
}

// Request methods keep their own label; anything else is "unknown", so a
// client cannot grow the series without bound.
std::string MethodLabel(std::string_view m) {
  // The comparison is case-sensitive: "GET" becomes "get", but a request sent with "get" is
  // counted as "unknown".
  for (std::string_view known : {"GET", "PUT", "HEAD", "POST", "DELETE",
                                 "CONNECT", "OPTIONS", "NOTIFY", "TRACE",
                                 "PATCH"}) {
    if (m == known) return base::ToLower(m);
  }
  return "unknown";
}

}  // namespace

ProductSource ProductSourceOf(store::Configuration& store) {
  ProductSource s;
  // Both node functions stay empty here. The caller has to set one of them before the first
  // gather, because Collect calls local_node whenever nodes is empty.
  s.check = [&store] { return store.Check(); };
  s.flow_heads = [&store] { return store.FlowHeads(); };
  return s;
}

ProductCollector::ProductCollector(ProductSource source)
    : source_(std::move(source)) {}

// Reads the flow heads and the nodes before adding any series drawn from them. The snapshot gauge
// is therefore settled first, and a failed read leaves out the flow and worker series altogether
// instead of listing some of them.
base::Error ProductCollector::Collect(metrics::Sink& sink) {
  const bool cluster = static_cast<bool>(source_.nodes);
  sink.Add(kRoleInfo, 1, {cluster ? "server" : "worker"});
  sink.Add(kScopeInfo, 1, {cluster ? "cluster" : "local"});
  const bool healthy = source_.check().ok();
  sink.Add(kStoreHealthy, B(healthy));
  // The heads are read only after the check has passed; an unhealthy store gets a placeholder
  // error, so both failures leave through the same branch.
  base::Result<std::vector<store::FlowHead>> heads =
      healthy ? source_.flow_heads()
              : base::Result<std::vector<store::FlowHead>>(
                    base::Error::New("unhealthy"));
  if (!heads.ok()) {
    sink.Add(kSnapshotSuccess, 0);
    // The gauge carries the failure, so the role, scope and health series added above still stand.
    return base::Error();
  }
  std::vector<cluster::Node> nodes;
  if (cluster) {
    nodes = source_.nodes();
  } else {
    base::Result<cluster::Node> self = source_.local_node();
    if (!self.ok()) {
      sink.Add(kSnapshotSuccess, 0);
      return base::Error();
    }
    // Local scope becomes a list of one node, which lets the loop below serve both scopes.
    nodes.push_back(std::move(*self));
  }
  sink.Add(kSnapshotSuccess, 1);

  int enabled = 0;
  int published = 0;
  for (const store::FlowHead& h : *heads) {
    sink.Add(kFlowEnabled, B(h.enabled), {h.id});
    sink.Add(kFlowRevision, static_cast<double>(h.revision), {h.id});
    enabled += h.enabled ? 1 : 0;
    // Revision 0 counts as unpublished. The states overlap and do not add up to the total: flows
    // at revisions 3 and 0, the first enabled, give configured 2, enabled 1, published 1.
    published += h.revision > 0 ? 1 : 0;
  }
  sink.Add(kFlows, static_cast<double>(heads->size()), {"configured"});
  sink.Add(kFlows, enabled, {"enabled"});
  sink.Add(kFlows, published, {"published"});

  // Read once, after the nodes, so that all reports are judged against the same instant.
  const int64_t now = source_.now_ms ? source_.now_ms()
                                     : base::UnixMillis(
                                           base::SystemClock().WallNow());
  int registered = 0, online = 0, ready = 0, draining = 0;
  // Label values for the per-flow series, reused for each: slot 0 is the worker and slot 1 the
  // flow, in the order of kWF.
  std::vector<std::string> wf(2);
  for (const cluster::Node& n : nodes) {
    // Skipped before any counting, so a removed worker is missing from the totals as well as from
    // the series.
    if (n.removed) continue;
    ++registered;
    online += n.online ? 1 : 0;
    ready += n.ready ? 1 : 0;
    draining += n.draining ? 1 : 0;
    const std::string& id = n.id;
    // Both values are the manager's view of a worker, which a worker reporting on itself does not
    // have.
    if (cluster) {
      sink.Add(kWorkerOnline, B(n.online), {id});
      sink.Add(kLastSeen, Seconds(n.last_seen), {id});
    }
    sink.Add(kWorkerReady, B(n.ready), {id});
    sink.Add(kWorkerDraining, B(n.draining), {id});
    const cluster::Report& rep = n.report;
    // A report always carries its counter list (empty or not): a sample
    // time is what tells a report from none.
    const bool available = rep.sample_at > 0;
    sink.Add(kReportAvailable, B(available), {id});
    // Both limits are inclusive. A report 16 s old fails the first, 16000 > 15000. One sampled 6 s
    // ahead gives a negative age that passes the first, so the second is needed to reject it, 6000
    // > 5000.
    const bool fresh = available && n.online && now - rep.sample_at <= 15000 &&
                       rep.sample_at - now <= 5000;
    sink.Add(kReportFresh, B(fresh), {id});
    // Everything below comes from the report, and zeros for a worker that never sent one would
    // look like readings. A stale report does go on: its last known values are exported beside a
    // freshness of 0.
    if (rep.sample_at <= 0) continue;
    sink.Add(kReportTimestamp, Seconds(rep.sample_at), {id});
    sink.Add(kWorkerStoreHealthy, B(rep.healthy), {id});
    sink.Add(kWorkerDrained, B(rep.drained), {id});
    sink.Add(kActiveFlows, static_cast<double>(rep.active.size()), {id});
    sink.Add(kInflight, static_cast<double>(rep.inflight_inputs), {id});
    if (rep.queue_limit > 0) {
      sink.Add(kQueueLimit, static_cast<double>(rep.queue_limit), {id});
    }
    // Worker totals are summed from the per-flow entries, so they agree with the flow series of
    // the same scrape. A report without entries gives totals of 0.
    double bytes = 0, pending = 0, failed = 0;
    wf[0] = id;
    for (const model::Stats& s : rep.stats) {
      wf[1] = s.id;
      sink.Add(kFlowQueueUsed, static_cast<double>(s.bytes), wf);
      sink.Add(kFlowPending, static_cast<double>(s.pending), wf);
      sink.Add(kFlowFailed, static_cast<double>(s.failed), wf);
      sink.Add(kFlowReceived, static_cast<double>(s.received), wf);
      sink.Add(kFlowSent, static_cast<double>(s.sent), wf);
      sink.Add(kFlowDropped, static_cast<double>(s.dropped), wf);
      sink.Add(kFlowLastSent, Seconds(s.last_sent), wf);
      bytes += static_cast<double>(s.bytes);
      pending += static_cast<double>(s.pending);
      failed += static_cast<double>(s.failed);
    }
    sink.Add(kQueueUsed, bytes, {id});
    sink.Add(kQueuePending, pending, {id});
    sink.Add(kQueueFailed, failed, {id});
    // A state is exported just for flows that appear in both lists: a source without counters gets
    // no series, nor do counters without a source.
    for (const model::Stats& s : rep.stats) {
      auto it = rep.sources.find(s.id);
      if (it == rep.sources.end()) continue;
      sink.Add(kSourceState, 1, {id, s.id, SourceStateLabel(it->second.status)});
    }
  }
  // A worker counts under each state that applies to it, so one that is online and draining adds
  // to both.
  if (cluster) {
    sink.Add(kWorkers, registered, {"registered"});
    sink.Add(kWorkers, online, {"online"});
    sink.Add(kWorkers, ready, {"ready"});
    sink.Add(kWorkers, draining, {"draining"});
  }
  return base::Error();
}

ListenerMetrics::ListenerMetrics(std::string listener, ProductSource source) {
  // Attached to both request metrics, so the admin and ingest listeners stay apart under the same
  // metric names.
  const std::vector<std::pair<std::string, std::string>> constant = {
      {"listener", listener}};
  requests_ = std::make_shared<metrics::CounterVec>(
      Desc{"quorvane_http_requests_total",
           "Completed HTTP requests excluding the metrics endpoint.",
           Type::kCounter,
           {"code", "method"},
           constant});
  // Bucket bounds are in seconds, the unit Serve observes. The highest is 30, so durations beyond
  // it are not told apart by bucket.
  durations_ = std::make_shared<metrics::HistogramVec>(
      Desc{"quorvane_http_request_duration_seconds",
           "HTTP request duration, including body reads; excludes the "
           "metrics endpoint.",
           Type::kHistogram,
           {"code", "method"},
           constant},
      std::vector<double>{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5,
                          10, 30});
  registry_.Register(std::make_shared<metrics::ProcessCollector>());
  registry_.Register(std::make_shared<ProductCollector>(std::move(source)));
  // The registry shares these objects with Serve, so each gather sees the requests counted so far.
  registry_.Register(requests_);
  registry_.Register(durations_);
}

base::Result<std::string> ListenerMetrics::Text() const {
  QV_ASSIGN_OR_RETURN(std::vector<metrics::Family> families,
                      registry_.Gather());
  std::string text;
  metrics::WriteText(families, &text);
  return text;
}

void ListenerMetrics::ServeMetrics(http::Request& r, http::Response& w) {
  // Held until the method returns, so the slot covers compressing and writing as well as
  // gathering. A request without a slot is answered before anything is gathered.
  base::SlotHold hold(scrapes_);
  if (!hold.held()) {
    http::WriteError(w, "too many scrapes at once, try again later", 503);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  base::Result<std::string> text = Text();
  // A gather reads snapshots and cannot be cut short; one that took longer
  // than a scrape may is answered as a scraper that gave up would see it.
  if (std::chrono::steady_clock::now() - start > kScrapeTimeout) {
    http::WriteError(w, "metrics gathering timed out", 503);
    return;
  }
  // A gather that was both slow and failed has already been answered with 503 above.
  if (!text.ok()) {
    http::WriteError(w, "metrics gathering failed: " + text.error().message(),
                     500);
    return;
  }
  w.headers().Set("Content-Type", std::string(metrics::kTextContentType));
  if (web::AcceptsGzip(r.headers.Get("Accept-Encoding"))) {
    // The encoding header is set after compression has succeeded; a failure falls through to the
    // plain text below.
    if (base::Result<std::string> z = transport::Gzip(*text); z.ok()) {
      w.headers().Set("Content-Encoding", "gzip");
      w.Write(*z);
      return;
    }
  }
  w.Write(*text);
}

void ListenerMetrics::Serve(http::Request& r, http::Response& w,
                            const http::Handler& inner) {
  // The path must match exactly. Any method on it goes uncounted, whatever the answer.
  if (r.path == "/metrics") {
    inner(r, w);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  inner(r, w);
  const double seconds = std::chrono::duration<double>(
                             std::chrono::steady_clock::now() - start)
                             .count();
  // Values follow the order of the descriptions, code then method. A status of 0 means the handler
  // set none, and it is counted as 200.
  const std::vector<std::string> labels = {
      base::FormatInt(w.status() == 0 ? 200 : w.status()),
      MethodLabel(r.method)};
  // Both metrics get the same labels, so the counter and the histogram's count rise together.
  requests_->Add(labels, 1);
  durations_->Observe(labels, seconds);
}

}  // namespace quorvane::server
