// Construction of points through NewPoint with the checker on: a point of
// 10 tags and 20 fields (ints, floats, text), as sources make them.

#include <benchmark/benchmark.h>

#include <string>

#include "src/point/new_point.h"

namespace quorvane::point {
namespace {

KVs MakeKVs() {
  KVs kvs;
  kvs.reserve(30);
  for (int i = 0; i < 10; ++i) {
    kvs.push_back(NewKV("tag_key_" + std::to_string(i),
                        Value("tag-value-" + std::to_string(i)),
                        {WithKVTagSet(true)}));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string key = "field_key_" + std::to_string(i);
    switch (i % 3) {
      case 0:
        kvs.push_back(NewKV(key, Value(int64_t{i} * 1000)));
        break;
      case 1:
        kvs.push_back(NewKV(key, Value(i * 0.25)));
        break;
      default:
        kvs.push_back(NewKV(key, Value("some text value " + key)));
        break;
    }
  }
  return kvs;
}

// The prepared list is copied into each point (NewPoint takes over its list),
// so the figure includes one copy of 30 KVs.
void BM_NewPointChecked(benchmark::State& state) {
  const KVs proto = MakeKVs();
  for (auto _ : state) {
    Point pt = NewPoint("benchmark_measurement", KVs(proto));
    benchmark::DoNotOptimize(pt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPointChecked);

// The same with the KVs built from plain values on every iteration.
void BM_NewPointFromValues(benchmark::State& state) {
  for (auto _ : state) {
    Point pt = NewPoint("benchmark_measurement", MakeKVs());
    benchmark::DoNotOptimize(pt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPointFromValues);

// With the logging option set: disabled and required keys, dots repaired.
void BM_NewPointLogging(benchmark::State& state) {
  const KVs proto = MakeKVs();
  const std::vector<Option> opts = DefaultLoggingOptions();
  for (auto _ : state) {
    Point pt = NewPoint("benchmark_measurement", KVs(proto), opts);
    benchmark::DoNotOptimize(pt);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPointLogging);

}  // namespace
}  // namespace quorvane::point
