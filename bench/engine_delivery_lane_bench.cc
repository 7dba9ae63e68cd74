// One destination lane of one flow through a real store: 2000 routed
// branches are queued first, then the engine runs until the lane is empty.
// The delivery step stands in for the destination and answers every branch
// at once, so what is measured is the lane worker's reads and the
// acknowledgements, whose journal records are fdatasynced as in the
// service. `waited/1` acknowledges each branch before sending the next;
// `handed_over/1` hands the acknowledgements of a pass to the store's
// writer and waits for them when the pass ends. Items are branches.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/engine/engine.h"
#include "src/engine/engine_test_util.h"
#include "src/model/model.h"
#include "src/store/store.h"

namespace quorvane {
namespace {

constexpr int kBranches = 2000;
constexpr int kPoints = 100;

// Delivers every branch at once and acknowledges it to the store.
class InstantDelivery final : public engine::SenderlessDelivery {
 public:
  InstantDelivery(store::Store* s, bool hand_over)
      : store_(s), hand_over_(hand_over) {}

  base::Error SendWith(const base::Context&, Sender*, const model::Item& item,
                       const model::Version&) override {
    return store_->Sent(item, kPoints, item.destination_id);
  }
  base::Error SendDeferred(const base::Context& ctx, Sender* sender,
                           const model::Item& item,
                           const model::Version& version,
                           std::future<base::Error>* ack) override {
    if (!hand_over_) return SendWith(ctx, sender, item, version);
    *ack = store_->SentAsync(item, kPoints, item.destination_id);
    return {};
  }

 private:
  store::Store* const store_;
  const bool hand_over_;
};

// Queues `kBranches` received batches and replaces each by one branch for
// the version's destination "d".
void QueueBranches(store::Store& s) {
  const base::Context background;
  for (int i = 0; i < kBranches; ++i) {
    model::Batch batch;
    batch.format = "text";
    batch.data = "line " + std::to_string(i) + "\n";
    batch.received_at = 1700000000000000000;
    if (!s.Enqueue(background, "f", 1, int64_t{1} << 40, batch).ok()) {
      std::abort();
    }
  }
  const std::vector<store::TransformOutput> branch = {
      {.category = "logging",
       .destination_id = "d",
       .worker_id = {},
       .payload = std::string(64, 'b')}};
  std::vector<model::Item> inputs;
  model::Item item;
  int64_t after = 0;
  while (s.NextOutputAfter({"f", ""}, after, &item).ok()) {
    after = item.id;
    inputs.push_back(item);
  }
  std::vector<store::TransformInput> many;
  for (const model::Item& in : inputs) many.push_back({&in, branch, 0});
  for (size_t at = 0; at < many.size(); at += 64) {
    const size_t n = std::min<size_t>(64, many.size() - at);
    for (const base::Error& err :
         s.TransformMany(std::span(many).subspan(at, n))) {
      if (!err.ok()) std::abort();
    }
  }
}

void BM_DeliveryLane(benchmark::State& state) {
  const bool hand_over = state.range(0) != 0;
  state.SetLabel(hand_over ? "handed_over" : "waited");
  model::Version version = engine::OneDestinationVersion();
  version.flow.queue_bytes = int64_t{1} << 40;
  for (auto _ : state) {
    state.PauseTiming();
    {
      engine::LaneBench bench(version);
      QueueBranches(bench.store());
      InstantDelivery delivery(&bench.store(), hand_over);
      state.ResumeTiming();
      bench.Start(&delivery);
      bench.WaitEmpty({"f", "d"});
      state.PauseTiming();
      bench.Stop();
      if (bench.store().FlowStats("f").value().sent !=
          int64_t{kBranches} * kPoints) {
        std::abort();
      }
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBranches);
  state.counters["points_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBranches * kPoints,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeliveryLane)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
