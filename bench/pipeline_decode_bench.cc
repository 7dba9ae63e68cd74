// The batch decoder of the transform step over what the event-collector
// intake stores: one "json" batch of 100 records, each an object of
// scalars with its "message" (about 250 bytes), read straight from the text
// by the streaming reader, beside the same records read through the tree
// (a 101st record with a \u escape sends the whole batch there, the path
// every batch took before). Items are records; one thread.

#include <benchmark/benchmark.h>

#include <string>

#include "src/model/model.h"
#include "src/pipeline/decode.h"

namespace quorvane {
namespace {

constexpr int kRecords = 100;

// The records as the intake writes them: members sorted, numbers as sent.
std::string Records(bool tree) {
  static const char* const kLevels[] = {"info", "warn", "error", "debug"};
  std::string data = "[";
  for (int i = 1; i <= kRecords; ++i) {
    if (i > 1) data += ',';
    data += R"({"host":"web-)" + std::to_string(i % 16) + R"(","latency_ms":)" +
            std::to_string(i % 97) + R"(,"level":")" + kLevels[i % 4] +
            R"(","message":"GET /api/v1/items/)" + std::to_string(i * 37) +
            R"( completed","source":"/var/log/app/access.log",)" +
            R"("sourcetype":"app","status":200,"time":1765960)" +
            std::to_string(i) + R"(.001,"user":"u)" +
            std::to_string(i * 13 % 10000) + R"("})";
  }
  if (tree) data += R"(,{"message":"\u0041"})";
  data += ']';
  return data;
}

void BM_DecodeEventRecords(benchmark::State& state) {
  const bool tree = state.range(0) != 0;
  model::Batch batch;
  batch.format = "json";
  batch.category = "logging";
  batch.data = Records(tree);
  batch.tags = {{"quorvane_flow", "bench"}, {"source_type", "splunk_hec"}};
  batch.received_at = 1765960000000000000;
  for (auto _ : state) {
    base::Result<std::vector<point::Point>> pts =
        pipeline::Decode("splunk_hec", batch);
    if (!pts.ok()) {
      state.SkipWithError(pts.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(pts->data());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.SetLabel(tree ? "through the tree" : "straight from the text");
}
BENCHMARK(BM_DecodeEventRecords)->Arg(0)->Arg(1);

}  // namespace
}  // namespace quorvane
