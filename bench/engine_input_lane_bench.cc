// The input lane of one flow through a real store: 2000 received batches of
// 100 "text" lines each (about 120 bytes a line, no script) are queued
// first, then the engine runs until the lane is empty. Each batch is
// decoded, routed to one destination, encoded and replaced by its branch
// in the journal, whose records are fdatasynced as in the service. The
// delivery step takes the first branch and holds it until the run ends, so
// nothing else writes to the journal meanwhile. Items are batches.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "src/base/context.h"
#include "src/engine/engine.h"
#include "src/engine/engine_test_util.h"
#include "src/model/model.h"
#include "src/store/store.h"

namespace quorvane {
namespace {

constexpr int kBatches = 2000;
constexpr int kLines = 100;

// Holds every branch it is given until the run ends.
class HoldingDelivery final : public engine::SenderlessDelivery {
 public:
  base::Error SendWith(const base::Context& ctx, Sender*, const model::Item&,
                       const model::Version&) override {
    ctx.Wait(std::chrono::hours(1));
    return ctx.Err();
  }
};

model::Batch Lines(int n) {
  model::Batch batch;
  batch.format = "text";
  std::string data;
  for (int i = 0; i < kLines; ++i) {
    data += "2023-10-10T13:55:36Z host-" + std::to_string(i % 16) +
            " checkout[" + std::to_string(n) +
            "]: order accepted, items=" + std::to_string(i) +
            " total=" + std::to_string(1000 + i) + " region=eu-west\n";
  }
  batch.data = std::move(data);
  batch.tags = {{"source_type", "http"}, {"quorvane_flow", "f"}};
  batch.received_at = 1700000000000000000;
  return batch;
}

void BM_InputLane(benchmark::State& state) {
  const base::Context background;
  model::Version version = engine::OneDestinationVersion();
  version.flow.queue_bytes = int64_t{1} << 40;
  for (auto _ : state) {
    state.PauseTiming();
    {
      engine::LaneBench bench(version);
      for (int i = 0; i < kBatches; ++i) {
        if (!bench.store()
                 .Enqueue(background, "f", 1, int64_t{1} << 40, Lines(i))
                 .ok()) {
          std::abort();
        }
      }
      HoldingDelivery delivery;
      state.ResumeTiming();
      bench.Start(&delivery);
      bench.WaitEmpty({"f", ""});
      state.PauseTiming();
      // The engine stops before the delivery step it calls goes away.
      bench.Stop();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatches);
  state.counters["records_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatches * kLines,
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_InputLane)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
