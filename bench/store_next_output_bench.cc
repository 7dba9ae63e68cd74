// NextOutput chooses the entry under the store's mutex and reads and
// decrypts the payload without it. This measures how many items per second
// 32 workers on different lanes get out of one store, next to a single
// worker, for payloads of 64 KiB and 1 MiB; BM_NextOutputRatio measures both
// in turns within one run, so the ratio holds on a machine whose load
// drifts.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/store/store.h"
#include "src/store/transaction.h"
#include "src/testing/rate.h"

namespace quorvane::store {

// Test access to the commit path, for putting items into lanes.
class StoreTestPeer {
 public:
  static base::Error Commit(Store& s, std::vector<std::string_view> payloads,
                            Transaction tx) {
    base::MutexLock lock(&s.mu_);
    return s.CommitLocked(payloads, std::move(tx));
  }
};

namespace {

constexpr int kLanes = 32;

struct Fixture {
  std::string dir;
  std::unique_ptr<Store> store;

  explicit Fixture(size_t payload_bytes) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "qvbench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    auto opened = Store::Open(dir, int64_t{1} << 40);
    if (!opened.ok()) std::abort();
    store = std::move(opened).value();
    // One ready output per lane; NextOutput leaves it queued, so every call
    // reads and decrypts the same payload again.
    std::string payload(payload_bytes, 'x');
    for (int lane = 0; lane < kLanes; ++lane) {
      Transaction tx;
      Entry e;
      e.item.id = lane + 1;
      e.item.flow_id = "flow";
      e.item.destination_id = fmt::format("d{}", lane);
      e.item.state = std::string(model::kStateReady);
      e.ref.size = static_cast<int64_t>(payload_bytes);
      e.embedded = true;
      tx.entries.push_back(std::move(e));
      if (!StoreTestPeer::Commit(*store, {payload}, std::move(tx)).ok()) {
        std::abort();
      }
    }
  }
  ~Fixture() {
    (void)store->Close();
    store.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

std::unique_ptr<Fixture> fixture;

void BM_NextOutput(benchmark::State& state) {
  const auto payload_bytes = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    fixture = std::make_unique<Fixture>(payload_bytes);
  }
  const Work work{"flow", fmt::format("d{}", state.thread_index() % kLanes)};
  model::Item item;
  for (auto _ : state) {
    base::Error err = fixture->store->NextOutput(work, &item);
    if (!err.ok()) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(item.payload.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(payload_bytes));
  if (state.thread_index() == 0) fixture.reset();
}
BENCHMARK(BM_NextOutput)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Threads(1)
    ->Threads(kLanes)
    ->UseRealTime();

// Items per second that `workers` workers, each on its own lane, get in
// `span`; -1 when a read failed.
double ItemsPerSecond(Store& store, int workers,
                      std::chrono::milliseconds span) {
  std::vector<Work> lanes;
  for (int t = 0; t < workers; ++t) {
    lanes.push_back(Work{"flow", fmt::format("d{}", t % kLanes)});
  }
  return testing::RateOf(workers, span,
                         [&](int t) {
                           model::Item item;
                           return store.NextOutput(lanes[t], &item).ok();
                         })
      .value_or(-1);
}

void BM_NextOutputRatio(benchmark::State& state) {
  const auto payload_bytes = static_cast<size_t>(state.range(0));
  constexpr int kRounds = 5;
  constexpr auto kSpan = std::chrono::milliseconds(500);
  for (auto _ : state) {
    Fixture f(payload_bytes);
    std::vector<double> one, many, ratio;
    for (int round = 0; round < kRounds; ++round) {
      const double a = ItemsPerSecond(*f.store, 1, kSpan);
      const double b = ItemsPerSecond(*f.store, kLanes, kSpan);
      if (a <= 0 || b <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      one.push_back(a);
      many.push_back(b);
      ratio.push_back(b / a);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    state.counters["one_worker_items/s"] = median(one);
    state.counters["32_workers_items/s"] = median(many);
    state.counters["32_vs_1"] = median(ratio);
  }
}
BENCHMARK(BM_NextOutputRatio)
    ->Arg(64 << 10)
    ->Arg(1 << 20)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::store
