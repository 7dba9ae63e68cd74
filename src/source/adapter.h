#pragma once

// The adapter of one flow: what a source family (consumer, listener,
// poller, push decoder) works on. It turns what it receives into batches
// with Raw (records in a text format) or Points (points in the protobuf
// point encoding) and hands them to its Emit, which makes them durable
// before anything is acknowledged to the sender.
//
// Thread-safety: the members are set before Run and not changed after
// (but `scrape`, which only the runner's task touches); Raw, Points and
// Emit may be called from several tasks of the adapter at once, each with
// its own batch.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/model/model.h"
#include "src/point/point.h"
#include "src/source/platform.h"

namespace quorvane::base {
class ByteCharge;
class Clock;
}  // namespace quorvane::base

namespace quorvane::store {
class Queue;
}  // namespace quorvane::store

namespace quorvane::source {

struct PushRequest;
struct PushResult;

// The largest batch a source may emit.
inline constexpr size_t kMaxBatchBytes = size_t{32} << 20;

// Where a flow's batches go: the source manager's emit step, the ingest
// listener's own, or a sampler's capture. Nil means the batch is durable.
using Emit = std::function<base::Error(const base::Context&, model::Batch)>;
// Where the batches of one unit of input go together: nil means every one
// is durable, committed in one journal record; an error means none is.
using EmitAll =
    std::function<base::Error(const base::Context&, std::vector<model::Batch>)>;

// One target of a Prometheus scrape: its URL and the labels its service
// discovery gave it.
struct ScrapeTarget {
  std::string url{};
  std::map<std::string, std::string> labels{};

  bool operator==(const ScrapeTarget&) const = default;
};

// What a scrape keeps of its service discovery for as long as the runner
// lives, so a failing discovery keeps its last good targets scraped.
struct ScrapeMemory {
  // The last HTTP service-discovery answer accepted whole.
  std::vector<ScrapeTarget> http{};
  // Per DNS name, the targets of its last successful look-up.
  std::map<std::string, std::vector<ScrapeTarget>, std::less<>> dns{};
};

class Adapter {
 public:
  // Admission of the flow; empty admits.
  std::function<base::Error()> guard;
  // A private copy of the flow served.
  model::Flow flow;
  // The worker's queue, whose cursors cursor-based pollers read; null in
  // samplers.
  store::Queue* store = nullptr;
  Emit emit;
  // Where a pushed request's batches go together (the ingest listener's);
  // when empty, each goes through `emit` in turn and a failure leaves the
  // ones before it emitted (samplers and tests, which store nothing).
  EmitAll emit_all;
  // Marks the flow's source running; empty when nobody watches.
  std::function<void()> ready;
  // Marks the flow's source running with its last input refused by the
  // store, for a consumer that goes on receiving; empty when nobody
  // watches. The next stored batch clears it.
  std::function<void()> refused;
  // What the families need from outside; must outlive the adapter.
  const Platform* platform = nullptr;
  // The time of replies; nullptr means the system clock.
  const base::Clock* clock = nullptr;
  // A pushed request's share of the intake's decoded-memory budget: the
  // body after decompression, the points as they are built and the copies
  // the store makes of the batches are drawn from it before they are
  // made; null draws nothing. Used by one request's thread.
  base::ByteCharge* charge = nullptr;
  // A scrape's discovered targets, kept across restarts of its poll run;
  // only the runner's task touches them, between scrape cycles.
  ScrapeMemory scrape;

  // Runs the kind's family (Kind::run) until it fails or `ctx` ends. A
  // kind without a family fails with "Source <kind> 没有运行适配器".
  base::Error Run(const base::Context& ctx);

  // Emits RawBatch(data, tags).
  base::Error Raw(const base::Context& ctx, std::string data,
                  std::map<std::string, std::string> tags = {});
  // {format: the `format` setting when a string, else "json"; data; tags}.
  // The format is not checked here: the configuration check is.
  model::Batch RawBatch(std::string data,
                        std::map<std::string, std::string> tags = {}) const;

  // Emits the points in the protobuf point encoding under `category`;
  // nothing for an empty list. An encoding error emits nothing.
  base::Error Points(const base::Context& ctx, std::string_view category,
                     std::span<const point::Point> points);
  // The batch Points emits; nothing for an empty list.
  base::Result<std::optional<model::Batch>> PointsBatch(
      std::string_view category, std::span<const point::Point> points) const;

  // Decodes one pushed request by the flow's source kind (Kind::push): the
  // batches it forms, each within what the delivery side decodes in one
  // batch (SplitRecords), go through `emit_all` together under the
  // request's context, so a request is stored whole or not at all; the
  // reply value stands beside the error.
  PushResult HTTP(PushRequest& r);

  // Draws `n` bytes from `charge`.
  base::Error Charge(size_t n);

  // The HTTP client of the pollers and the snapshot sampler.
  base::Result<std::unique_ptr<HttpClient>> Client() const;

 private:
  // The kind's decoder: the batches of the request, in order, into `out`.
  PushResult DecodePush(PushRequest& r, std::vector<model::Batch>* out);
  // Cuts `batches` to what one delivery batch takes and hands them to
  // `emit_all` together.
  base::Error EmitRequest(const base::Context& ctx,
                          std::vector<model::Batch> batches);
};

}  // namespace quorvane::source
