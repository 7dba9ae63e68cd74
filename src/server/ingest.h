#pragma once

// The ingest listener's handler: the HTTP endpoint through which push
// sources deliver data to this process's worker.
//
// A pushed request passes, in order: one of 16 slots (taken without
// waiting), the worker's admission of the flow, the access token against
// the flow version the worker runs (constant time), the worker's HTTP lease
// on that version, the flow's push decoder (source::Adapter::HTTP), and
// the durable enqueue into the worker's store under a second admission
// check. The sender's success reply is written only after the journal
// transaction that holds every batch of the request is synced.
//
// The handler relies on its listener streaming bodies
// (`ConfigureIngestListener`): refusals before the decoder read no body, a
// body is bounded to 32 MiB as sent, and the end of the flow's source cuts
// a read in progress at once.
//
// Thread-safety: Handler's result serves many requests at once; the slot
// count is the only state shared between them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "src/base/budget.h"
#include "src/base/channel.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/log.h"
#include "src/base/result.h"
#include "src/cluster/types.h"
#include "src/http/listener.h"
#include "src/http/message.h"
#include "src/model/model.h"
#include "src/source/platform.h"

namespace quorvane::store {
class Configuration;
class Queue;
}  // namespace quorvane::store

namespace quorvane::server {

// What the ingest listener needs of the worker runtime. The process entry
// passes the worker; tests pass a fake. Every method may be called from
// many request threads at once; Admit also from inside the store's enqueue
// (under the store's lock), so it must not call the store.
class ListenerMetrics;

class IngestWorker {
 public:
  virtual ~IngestWorker() = default;

  // Ingest readiness of the whole worker.
  virtual bool Ready() = 0;
  // Nil when new input for the flow may be accepted now.
  virtual base::Error Admit(std::string_view flow_id) = 0;
  // The flow the worker runs, with `revision` set to its installed version;
  // refused under the same checks as Admit.
  virtual base::Result<model::Flow> Flow(std::string_view flow_id) = 0;

  // One admitted HTTP request: the running source's context (it ends when
  // the source is stopped or replaced) and the operation that ends the
  // request's count. `release` is called exactly once.
  struct HttpLease {
    base::Context ctx;
    std::function<void()> release;
  };
  virtual base::Result<HttpLease> BeginHTTP(std::string_view flow_id,
                                            int64_t version) = 0;

  // Once a pushed batch is durable (the emit step's last stage): offers it
  // to a live sampler of the flow and marks the flow's source running while
  // it runs; never blocks.
  virtual void Accepted(std::string_view flow_id,
                        const model::Batch& batch) = 0;
};

// Requests inside the handler at once; the next one is refused at once.
inline constexpr int kIngestSlots = 16;
// The largest body as sent, before any decompression.
inline constexpr size_t kIngestBodyBytes = size_t{32} << 20;
// What one request may hold of decoded data (the decompressed body, its
// points, the copies the store makes) grows with the bytes it really sent:
// this many per byte read from the connection, and never less than the
// floor. Honest compressed pushes stay far below it; a small body that
// expands a thousandfold into tiny points is refused with 413 first.
inline constexpr size_t kDecodedBytesPerSentByte = 1024;
inline constexpr size_t kDecodedBytesFloor = size_t{64} << 20;
// Default of IngestOptions::decode_budget_bytes: a quarter of the machine's
// memory, within these bounds.
inline constexpr size_t kMinDecodeBudget = size_t{256} << 20;
inline constexpr size_t kMaxDecodeBudget = size_t{16} << 30;
size_t DefaultDecodeBudget();

struct IngestOptions {
  IngestWorker* worker = nullptr;  // must outlive the handler
  store::Queue* store = nullptr;   // the worker's store; must outlive it
  // Receive times; nullptr means the system clock.
  const base::Clock* clock = nullptr;
  // Handed to the decoders; nullptr means an empty one.
  const source::Platform* platform = nullptr;
  // The decoded data all requests may hold at once; 0 means
  // DefaultDecodeBudget(). A request that would pass it is answered 503
  // with Retry-After (413 when it alone would).
  size_t decode_budget_bytes = 0;
  // What "GET /metrics" reports: the worker's configuration store and the
  // worker as a node with a report sampled now. Without `config` the
  // listener serves no metrics.
  store::Configuration* config = nullptr;
  std::function<base::Result<cluster::Node>()> metrics_node{};
};

// Sets what the handler relies on of its listener: streamed bodies of at
// most kIngestBodyBytes.
void ConfigureIngestListener(http::ListenerOptions& opts);

class Ingest {
 public:
  explicit Ingest(IngestOptions options);
  ~Ingest();
  Ingest(const Ingest&) = delete;
  Ingest& operator=(const Ingest&) = delete;

  // The routes: "GET /readyz/ingest", "GET /healthz", "POST /ingest/{id}"
  // and, POST or PUT, everything below it, and the agent write path
  // "POST /v1/write/{category}" (flow from the "flow" query parameter).
  // The returned handler refers to this object.
  http::Handler Handler();

 private:
  void Serve(http::Request& r, http::Response& w);

  const IngestOptions opts_;
  const source::Platform empty_platform_;
  base::Slots slots_{kIngestSlots};
  base::ByteBudget decode_budget_;
  // Store failures recur on every push while they last.
  base::LogThrottle log_throttle_;
  // The listener's metrics; null without IngestOptions::config.
  std::unique_ptr<ListenerMetrics> metrics_;
};

}  // namespace quorvane::server
