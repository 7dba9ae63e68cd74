// What showing a sample costs beside decoding it: AddSample of a 1 MiB
// ndjson batch of 5,000 records against the batch decoder alone on the same
// batch. AddSample decodes the whole batch and renders ten points, so the
// two should stay close. Items are records; one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "src/base/clock.h"
#include "src/diagnostic/diagnostic.h"
#include "src/model/model.h"
#include "src/pipeline/decode.h"

namespace quorvane {
namespace {

constexpr int kRecords = 5000;
constexpr size_t kBytes = size_t{1} << 20;

model::Batch Batch() {
  std::string data;
  for (int i = 0; i < kRecords; ++i) {
    std::string line = R"({"host":"web-)" + std::to_string(i % 16) +
                       R"(","status":200,"latency_ms":)" +
                       std::to_string(i % 97) + R"(,"message":")";
    const size_t room = kBytes / kRecords - line.size() - 3;
    line += std::string(room, 'm') + "\"}\n";
    data += line;
  }
  model::Batch b;
  b.format = "ndjson";
  b.data = data;
  b.received_at = 1765960000000000000;
  return b;
}

void BM_DecodeOnly(benchmark::State& state) {
  const model::Batch batch = Batch();
  for (auto _ : state) {
    auto pts = pipeline::Decode("bench", batch);
    if (!pts.ok()) {
      state.SkipWithError(pts.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pts->data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * batch.data->size());
}
BENCHMARK(BM_DecodeOnly);

void BM_AddSample(benchmark::State& state) {
  const model::Batch batch = Batch();
  for (auto _ : state) {
    diagnostic::Report report;
    diagnostic::AddSample(report, "bench", batch, base::SystemClock());
    if (report.points != 10) {
      state.SkipWithError("sample not shown");
      return;
    }
    benchmark::DoNotOptimize(report.sample.data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetBytesProcessed(state.iterations() * batch.data->size());
}
BENCHMARK(BM_AddSample);

}  // namespace
}  // namespace quorvane
