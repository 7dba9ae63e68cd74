#pragma once

// The metrics of one HTTP listener: the product collector (the listener's
// own view of flows, workers and queues, computed from snapshots at every
// scrape), the process collector and the listener's request counter and
// duration histogram, served at "GET /metrics".
//
// The admin listener reports the whole cluster from the workers' last
// reports ("cluster" scope); a worker's ingest listener reports its own
// worker and store ("local" scope).
//
// Thread-safety: every method may run on many request threads at once; at
// most kMaxScrapes scrapes gather at a time.
//
//   ListenerMetrics m("admin", ProductSourceOf(store, nodes_fn));
//   handler = [&](auto& r, auto& w) { m.Serve(r, w, routes); };

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/base/channel.h"
#include "src/base/clock.h"
#include "src/base/result.h"
#include "src/cluster/types.h"
#include "src/http/message.h"
#include "src/metrics/metrics.h"
#include "src/store/facets.h"
#include "src/store/queue.h"

namespace quorvane::server {

inline constexpr int kMaxScrapes = 2;
inline constexpr std::chrono::seconds kScrapeTimeout{10};

// What the product collector reads. Exactly one of `nodes` (the cluster
// manager's nodes: cluster scope) and `local_node` (the worker itself,
// with a report sampled now: local scope) is set.
struct ProductSource {
  // The store's health check and its flow heads.
  std::function<base::Error()> check{};
  std::function<base::Result<std::vector<store::FlowHead>>()> flow_heads{};
  std::function<std::vector<cluster::Node>()> nodes{};
  std::function<base::Result<cluster::Node>()> local_node{};
  // Unix milliseconds now; empty: the system clock.
  std::function<int64_t()> now_ms{};
};

// The check and the flow heads of `store`, which must outlive the result.
ProductSource ProductSourceOf(store::Configuration& store);

class ProductCollector final : public metrics::Collector {
 public:
  explicit ProductCollector(ProductSource source);
  base::Error Collect(metrics::Sink& sink) override;

 private:
  const ProductSource source_;
};

// The registry, the request metrics and the metrics endpoint of one
// listener ("admin" or "ingest").
class ListenerMetrics {
 public:
  ListenerMetrics(std::string listener, ProductSource source);

  // Serves "GET /metrics": the exposition, gzip when the client takes it.
  void ServeMetrics(http::Request& r, http::Response& w);
  // Serves a request through `inner`, counting and timing it unless its
  // path is "/metrics".
  void Serve(http::Request& r, http::Response& w,
             const http::Handler& inner);

  // The exposition of one gather (for benchmarks and tests).
  base::Result<std::string> Text() const;

 private:
  metrics::Registry registry_;
  std::shared_ptr<metrics::CounterVec> requests_;
  std::shared_ptr<metrics::HistogramVec> durations_;
  base::Slots scrapes_{kMaxScrapes};
};

}  // namespace quorvane::server
