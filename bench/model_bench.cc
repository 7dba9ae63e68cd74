// ID list routines run on every routing decision of the delivery engine; the
// batch JSON is decoded once per queued input item.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "src/model/json.h"
#include "src/model/model.h"

namespace quorvane::model {
namespace {

// Times the collecting of destination IDs from a routed version, then JSON encoding and decoding
// of a batch. The two ID benchmarks read the same version: its 18 listed IDs hold only seven
// distinct non-empty ones, since gw-main stands twice in the flow's list and once in each rule,
// and each rule ends in an empty ID. The batch benchmarks run at payloads of 1 KiB and 1 MiB.
// Inputs are built before the timed loops, so their construction stays out of the figures.
Version MakeVersion() {
  Version v;
  v.flow.destination_ids = {"gw-main", "gw-backup", "gw-main"};
  std::vector<RouteRule> rules;
  for (int i = 0; i < 5; ++i) {
    const std::string n = std::to_string(i);
    RouteRule rule;
    rule.value = n;
    rule.destination_ids = {std::string("dest-").append(n), "gw-main", ""};
    rules.push_back(rule);
  }
  v.flow.routing = Routing{.tag = "env", .rules = std::move(rules)};
  return v;
}

void BM_FlowOutputs(benchmark::State& state) {
  const Version v = MakeVersion();
  for (auto _ : state) benchmark::DoNotOptimize(v.flow.Outputs());
}
BENCHMARK(BM_FlowOutputs);

void BM_VersionTargetIDs(benchmark::State& state) {
  const Version v = MakeVersion();
  for (auto _ : state) benchmark::DoNotOptimize(v.TargetIDs());
}
BENCHMARK(BM_VersionTargetIDs);

Batch MakeBatch(int64_t size) {
  return Batch{.format = "line_protocol",
               .category = "metric",
               .data = std::string(static_cast<size_t>(size), 'x'),
               .tags = {{"source_type", "http"}, {"quorvane_flow", "f1"}},
               .received_at = 1700000000000000000};
}

void BM_BatchMarshal(benchmark::State& state) {
  const Batch b = MakeBatch(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(MarshalJson(b));
  // Counts the payload alone, not the JSON around it: an argument of 1024 adds 1024 bytes per
  // iteration, which keeps the rate comparable with the decoding benchmarks.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchMarshal)->Arg(1 << 10)->Arg(1 << 20);

// The compact form through the batch scanner.
void BM_BatchUnmarshal(benchmark::State& state) {
  const std::string text = *MarshalJson(MakeBatch(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(UnmarshalJson<Batch>(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchUnmarshal)->Arg(1 << 10)->Arg(1 << 20);

// The same text through the general reader, for comparison.
void BM_BatchUnmarshalGeneral(benchmark::State& state) {
  const std::string text = *MarshalJson(MakeBatch(state.range(0)));
  for (auto _ : state) {
    base::Result<base::json::Value> j = ParseJson(text);
    // Declared inside the loop so that no pass reuses strings or tags from the one before; parsing
    // to a Value and reading it into the batch are both timed.
    Batch b;
    benchmark::DoNotOptimize(ReadJson(*j, &b));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BatchUnmarshalGeneral)->Arg(1 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace quorvane::model
