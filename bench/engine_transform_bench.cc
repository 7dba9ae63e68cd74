// The transform step of the delivery engine over batches of 1000 combined
// access-log lines (about 200 bytes each, "text" format): decode, the
// category's script, tag routing to one destination, protobuf encoding of
// the branch bodies, and `Transform` into an in-memory queue that only
// counts what it is given. Items are records, one thread.
//
// Variants: no script (the category passes through), and a 5-statement
// script whose one grok is %{COMBINEDAPACHELOG}, run with the function
// library's tables as the service runs it.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/base/channel.h"
#include "src/engine/engine.h"
#include "src/engine/engine_test_util.h"
#include "src/model/json.h"
#include "src/model/model.h"
#include "src/store/errors.h"

namespace quorvane {
namespace {

constexpr int kLines = 1000;

constexpr std::string_view kScript = R"(grok(message, "%{COMBINEDAPACHELOG}")
pt_kvs_set("service", "storefront")
code = response
pt_kvs_set("http_code", code)
pt_kvs_set("size", bytes)
)";

// A queue that takes every transform and keeps only counts.
class CountingQueue final : public engine::Queue {
 public:
  base::Result<std::vector<store::Work>> QueueWork() override {
    return std::vector<store::Work>();
  }
  base::Error NextOutput(const store::Work&, model::Item*) override {
    return store::ErrNotFound;
  }
  base::Error NextOutputAfter(const store::Work&, int64_t,
                              model::Item*) override {
    return store::ErrNotFound;
  }
  base::Result<model::Version> Version(int64_t) override {
    return store::ErrNotFound;
  }
  base::Error Transform(const model::Item&,
                        const std::vector<store::TransformOutput>& outputs,
                        int64_t dropped) override {
    branches += static_cast<int64_t>(outputs.size());
    for (const store::TransformOutput& o : outputs) bytes += o.payload->size();
    dropped_points += dropped;
    return {};
  }
  std::vector<base::Error> TransformMany(
      std::span<const store::TransformInput> inputs) override {
    std::vector<base::Error> out;
    for (const store::TransformInput& in : inputs) {
      branches += static_cast<int64_t>(in.outputs.size());
      for (const store::TransformOutput& o : in.outputs) {
        bytes += o.payload->size();
      }
      dropped_points += in.dropped;
      out.emplace_back();
    }
    return out;
  }
  base::Error Retry(const model::Item&, std::string_view,
                    std::chrono::milliseconds, bool) override {
    return {};
  }
  base::Error Sent(const model::Item&, int64_t, std::string_view) override {
    return {};
  }
  base::WakeSignal& QueueReady() override { return wake_; }
  void NotifyQueue() override {}

  int64_t branches = 0;
  int64_t bytes = 0;
  int64_t dropped_points = 0;

 private:
  base::WakeSignal wake_;
};

std::string AccessLines() {
  std::string data;
  for (int i = 0; i < kLines; ++i) {
    data += "10.1." + std::to_string(i % 200) + "." +
            std::to_string(i % 250 + 1) +
            " - frank [10/Oct/2023:13:55:36 -0700] \"GET /api/v1/products/" +
            std::to_string(100000 + i) + "?page=2 HTTP/1.1\" 200 " +
            std::to_string(2000 + i) +
            " \"https://shop.example.com/catalog\" \"Mozilla/5.0 (X11; Linux "
            "x86_64) Firefox/118.0\"\n";
  }
  return data;
}

void BM_Transform(benchmark::State& state) {
  const bool with_script = state.range(0) != 0;

  CountingQueue queue;
  engine::Engine eng(&queue, engine::Options{.clock = nullptr,
                                             .logger = nullptr,
                                             .delivery = nullptr,
                                             .pipeline = {}});
  model::Version version = engine::OneDestinationVersion();
  if (with_script) {
    version.flow.pipelines =
        std::map<std::string, std::string>{{"logging", std::string(kScript)}};
  }
  model::Batch batch;
  batch.format = "text";
  batch.data = AccessLines();
  batch.tags = {{"source_type", "http"}, {"quorvane_flow", "f"}};
  batch.received_at = 1700000000000000000;
  model::Item item;
  item.id = 1;
  item.flow_id = "f";
  item.version_id = 1;
  item.state = std::string(model::kStateReceived);
  item.payload = model::MarshalJson(batch).value();

  for (auto _ : state) {
    if (base::Error err = eng.Transform(item, version); !err.ok()) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kLines);
  state.counters["branches_per_batch"] =
      static_cast<double>(queue.branches) / state.iterations();
  state.counters["branch_bytes_per_record"] =
      static_cast<double>(queue.bytes) / (state.iterations() * kLines);
}
BENCHMARK(BM_Transform)
    ->ArgName("grok_script")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
