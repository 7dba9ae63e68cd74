// The Redis list consumer (redis-server started by the benchmark) storing
// 1 KiB elements into the durable store, next to the same batches enqueued
// directly into a store of its own: what the consumer's round trips (the
// processing-list read, the move, the removal) cost beside the synced
// write every element needs anyway.
//
// BM_RedisConsumeRatio runs both in turns within one run and reports
// elements per second of each and their ratio (medians of the rounds).

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/redis/client.h"
#include "src/source/adapter.h"
#include "src/source/kinds/redis.h"
#include "src/store/store.h"
#include "src/testing/process.h"
#include "src/testing/rate.h"
#include "src/testing/temp_dir.h"

namespace quorvane::source {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kBig = int64_t{1} << 42;
constexpr int kElements = 500;

std::unique_ptr<store::Store> OpenWithFlow(const std::string& dir) {
  auto s = store::Store::Open(dir, kBig);
  if (!s.ok()) std::abort();
  model::Version v;
  v.flow.id = "f";
  v.flow.queue_bytes = kBig;
  if (!(*s)->Install(1, v, true).ok()) std::abort();
  return std::move(s).value();
}

// Elements per second the consumer stores, from the first command to the
// last element's durable answer.
double ConsumeRate(const std::string& address, redis::Client& feeder,
                   store::Store& st, const std::string& element) {
  std::string push;
  for (int i = 0; i < kElements; ++i) {
    redis::AppendCommand(&push, {"LPUSH", "q", element});
  }
  if (!feeder.Pipeline(base::Context(), push, kElements).ok()) return 0;
  std::atomic<int> stored{0};
  Adapter a;
  a.flow.id = "f";
  a.flow.source.type = "redis";
  a.flow.source.config = std::move(
      base::json::Parse(R"({"address":")" + address + R"(","key":"q"})")
          .value());
  a.emit = [&](const base::Context& ctx, model::Batch b) {
    base::Error err = st.Enqueue(ctx, "f", 1, kBig, b);
    if (err.ok()) stored.fetch_add(1);
    return err;
  };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  const auto start = Clock::now();
  std::thread run([&, ctx = ctx] { (void)kinds::RedisRun(a, ctx); });
  while (stored.load() < kElements) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  cancel();
  run.join();
  return kElements / seconds;
}

// The same batches straight into the store.
double DirectRate(store::Store& st, const model::Batch& batch) {
  const auto start = Clock::now();
  for (int i = 0; i < kElements; ++i) {
    if (!st.Enqueue(base::Context(), "f", 1, kBig, batch).ok()) return 0;
  }
  return kElements /
         std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_RedisConsumeRatio(benchmark::State& state) {
  constexpr int kRounds = 6;
  const std::string element(1024, 'x');
  for (auto _ : state) {
    testing::TempDir redis_dir;
    const int port = testing::FreePort();
    testing::Process server(
        "redis-server",
        {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir",
         redis_dir.path(), "--save", "", "--appendonly", "no"});
    if (!testing::WaitForTcp(port)) {
      state.SkipWithError("redis-server did not start");
      return;
    }
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto feeder = redis::Client::Dial(base::Context(), {.address = address});
    if (!feeder.ok()) {
      state.SkipWithError("cannot connect");
      return;
    }
    testing::TempDir consumer_dir;
    testing::TempDir direct_dir;
    auto consumer_store = OpenWithFlow(consumer_dir.path());
    auto direct_store = OpenWithFlow(direct_dir.path());
    Adapter shape;
    const model::Batch batch = shape.RawBatch(element, {{"redis_key", "q"}});
    std::vector<double> ours, direct, ratio;
    for (int round = 0; round < kRounds; ++round) {
      // Turns alternate which goes first, so neither always meets the disk
      // still writing back what the other left.
      double a = 0, b = 0;
      if (round % 2 == 0) {
        a = ConsumeRate(address, **feeder, *consumer_store, element);
        b = DirectRate(*direct_store, batch);
      } else {
        b = DirectRate(*direct_store, batch);
        a = ConsumeRate(address, **feeder, *consumer_store, element);
      }
      if (a == 0 || b == 0) {
        state.SkipWithError("storing failed");
        return;
      }
      ours.push_back(a);
      direct.push_back(b);
      ratio.push_back(a / b);
    }
    consumer_store.reset();
    direct_store.reset();
    state.counters["consumed_per_s"] = testing::Median(ours);
    state.counters["direct_per_s"] = testing::Median(direct);
    state.counters["ratio"] = testing::Median(ratio);
  }
}
BENCHMARK(BM_RedisConsumeRatio)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorvane::source
