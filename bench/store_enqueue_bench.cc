// Durable queue throughput: enqueue of 1 KiB and 64 KiB batches from 1 and
// 16 threads and grouped acknowledgements from 32 lane workers, beside the
// raw rate of write+fdatasync of the same size on the same disk; the pause
// an acknowledgement sees while maintenance compacts; and the latency of
// every enqueue and acknowledgement over a run that maintains ten times.
//
// BM_EnqueueRatios measures raw writes, one enqueuing thread and sixteen in
// turns within one run, so the ratios hold on a disk whose speed drifts.
//
// The data directory is $QUORVANE_BENCH_DIR when set, else the system's
// temporary directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/model/json.h"
#include "src/store/store.h"
#include "src/testing/rate.h"

namespace quorvane::store {

// Counters of the store's commit pipeline and maintenance.
class StoreTestPeer {
 public:
  static uint64_t MaintenanceRuns(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.maintenance_runs_;
  }
  // Records per group written so far.
  static double RecordsPerGroup(Store& s) {
    base::MutexLock lock(&s.mu_);
    return s.groups_written_ == 0 ? 0
                                  : static_cast<double>(s.records_written_) /
                                        static_cast<double>(s.groups_written_);
  }
};

namespace {

namespace fs = std::filesystem;
constexpr int64_t kBig = int64_t{1} << 42;

std::string BenchRoot() {
  const char* env = std::getenv("QUORVANE_BENCH_DIR");
  return env != nullptr ? env : fs::temp_directory_path().string();
}

std::string FreshDir() {
  std::string pattern = (fs::path(BenchRoot()) / "qvbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// A batch whose JSON payload is exactly `size` bytes.
model::Batch BatchOfSize(size_t size) {
  model::Batch b;
  b.format = "lp";
  b.received_at = 1700000000000000000;
  const size_t base = model::MarshalJson(b).value().size();
  b.data = std::string(size > base + 64 ? (size - base - 64) / 4 * 3 : 0, 'x');
  const size_t now = model::MarshalJson(b).value().size();
  b.category.assign(size > now ? size - now : 0, 'c');
  return b;
}

std::unique_ptr<Store> OpenWithFlow(const std::string& dir, Options opts = {}) {
  auto s = Store::Open(dir, kBig, opts);
  if (!s.ok()) std::abort();
  model::Version v;
  v.flow.id = "f";
  v.flow.queue_bytes = kBig;
  if (!(*s)->Install(1, v, true).ok()) std::abort();
  return std::move(s).value();
}

// --- Raw write+fdatasync, the floor every durable operation stands on ---

void BM_RawWriteFdatasync(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const std::string dir = FreshDir();
  const std::string path = (fs::path(dir) / "raw").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  const std::string data(size, 'r');
  for (auto _ : state) {
    if (::write(fd, data.data(), data.size()) !=
        static_cast<ssize_t>(data.size())) {
      state.SkipWithError("write");
      break;
    }
    if (::fdatasync(fd) != 0) {
      state.SkipWithError("fdatasync");
      break;
    }
  }
  ::close(fd);
  fs::remove_all(dir);
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawWriteFdatasync)->Arg(1 << 10)->Arg(64 << 10)->UseRealTime();

// --- Durable enqueue ---

std::unique_ptr<Store> g_store;
std::string g_dir;

void BM_Enqueue(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  if (state.thread_index() == 0) {
    g_dir = FreshDir();
    g_store = OpenWithFlow(g_dir);
  }
  const model::Batch batch = BatchOfSize(size);
  const base::Context ctx;
  for (auto _ : state) {
    if (!g_store->Enqueue(ctx, "f", 1, kBig, batch).ok()) {
      state.SkipWithError("enqueue");
      break;
    }
  }
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    state.counters["payload"] =
        static_cast<double>(model::MarshalJson(batch).value().size());
  }
}
// Teardown runs once all threads are done.
void EnqueueTeardown(const benchmark::State&) {
  (void)g_store->Close();
  g_store.reset();
  fs::remove_all(g_dir);
}
BENCHMARK(BM_Enqueue)
    ->Arg(1 << 10)
    ->Arg(64 << 10)
    ->Threads(1)
    ->Threads(16)
    ->UseRealTime()
    ->Teardown(EnqueueTeardown);

// --- Grouped acknowledgements from 32 lane workers ---

constexpr int kAckThreads = 32;
constexpr int kAcksPerThread = 100;
std::atomic<int64_t> g_next_branch{0};

void AckSetup(const benchmark::State&) {
  g_dir = FreshDir();
  g_store = OpenWithFlow(g_dir);
  const base::Context ctx;
  if (!g_store->Enqueue(ctx, "f", 1, kBig, BatchOfSize(1024)).ok()) {
    std::abort();
  }
  model::Item in;
  if (!g_store->Next("f", &in).ok()) std::abort();
  std::vector<TransformOutput> outs(kAckThreads * kAcksPerThread);
  for (TransformOutput& o : outs) {
    o.destination_id = std::string(1, 'd');
    o.payload = std::string(1024, 'b');
  }
  if (!g_store->Transform(in, outs, 0).ok()) std::abort();
  g_next_branch = in.id + 1;
}

void BM_GroupedSent(benchmark::State& state) {
  for (auto _ : state) {
    model::Item item;
    item.id = g_next_branch.fetch_add(1);
    if (!g_store->Sent(item, 1, "d").ok()) {
      state.SkipWithError("sent");
      break;
    }
  }
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GroupedSent)
    ->Threads(kAckThreads)
    ->Iterations(kAcksPerThread)
    ->UseRealTime()
    ->Setup(AckSetup)
    ->Teardown(EnqueueTeardown);

// --- The pause of an acknowledgement while maintenance compacts ---
//
// Sealed segments hold 64 KiB batches of which two thirds are gone, so the
// maintenance that the 1024th record starts compacts the rest and writes a
// checkpoint on the store's own thread, while these acknowledgements go on.
void BM_SentMaintenanceStall(benchmark::State& state) {
  for (auto _ : state) {
    const std::string dir = FreshDir();
    Options opts;
    opts.segment_bytes = 8 << 20;
    auto s = OpenWithFlow(dir, opts);  // 1 record
    const base::Context ctx;
    const model::Batch big = BatchOfSize(64 << 10);
    for (int i = 0; i < 384; ++i) {
      if (!s->Enqueue(ctx, "f", 1, kBig, big).ok()) std::abort();
    }
    // Two of every three inputs go (one record each).
    model::Item item;
    for (int64_t id = 1; id <= 384; ++id) {
      if (id % 3 == 0) continue;
      item.id = id;
      if (!s->Transform(item, {}, 0).ok()) std::abort();
    }
    // 700 tiny branches to acknowledge one at a time.
    if (!s->Enqueue(ctx, "f", 1, kBig, BatchOfSize(1024)).ok()) std::abort();
    item.id = 385;
    std::vector<TransformOutput> outs(700);
    for (TransformOutput& o : outs) {
      o.destination_id = std::string(1, 'd');
      o.payload = std::string(100, 'b');
    }
    if (!s->Transform(item, outs, 0).ok()) std::abort();
    std::vector<double> ms;
    for (int64_t id = 386; id < 386 + 700; ++id) {
      item.id = id;
      const auto start = std::chrono::steady_clock::now();
      if (!s->Sent(item, 1, "d").ok()) std::abort();
      ms.push_back(std::chrono::duration<double, std::milli>(
                       std::chrono::steady_clock::now() - start)
                       .count());
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    state.counters["sent_p50_ms"] = sorted[sorted.size() / 2];
    state.counters["sent_p99_ms"] = sorted[sorted.size() * 99 / 100];
    state.counters["sent_max_ms"] = sorted.back();
    (void)s->Close();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_SentMaintenanceStall)->Iterations(1)->UseRealTime();

// --- Ratios within one run ---

using testing::Median;
using testing::RateOf;

// Raw 64 KiB write+fdatasync, then 64 KiB enqueues from one thread and from
// sixteen, in turns, five rounds; each phase on a fresh file or store. The
// ratios are medians of each round's own.
void BM_EnqueueRatios(benchmark::State& state) {
  constexpr size_t kSize = 64 << 10;
  constexpr int kRounds = 5;
  constexpr auto kSpan = std::chrono::milliseconds(600);
  const model::Batch batch = BatchOfSize(kSize);
  const std::string data(kSize, 'r');
  for (auto _ : state) {
    std::vector<double> raw, one, sixteen, one_vs_raw, sixteen_vs_one, groups;
    for (int round = 0; round < kRounds; ++round) {
      const std::string raw_dir = FreshDir();
      const std::string path = (fs::path(raw_dir) / "raw").string();
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      auto r = RateOf(1, kSpan, [&](int) {
        return ::write(fd, data.data(), data.size()) ==
                   static_cast<ssize_t>(data.size()) &&
               ::fdatasync(fd) == 0;
      });
      ::close(fd);
      fs::remove_all(raw_dir);

      auto enqueue = [&](int threads) -> std::optional<double> {
        const std::string dir = FreshDir();
        auto s = OpenWithFlow(dir);
        const base::Context ctx;
        auto rate = RateOf(threads, kSpan, [&](int) {
          return s->Enqueue(ctx, "f", 1, kBig, batch).ok();
        });
        if (threads > 1) groups.push_back(StoreTestPeer::RecordsPerGroup(*s));
        (void)s->Close();
        s.reset();
        fs::remove_all(dir);
        return rate;
      };
      auto e1 = enqueue(1);
      auto e16 = enqueue(16);
      if (!r || !e1 || !e16) {
        state.SkipWithError("write or enqueue failed");
        return;
      }
      raw.push_back(*r);
      one.push_back(*e1);
      sixteen.push_back(*e16);
      one_vs_raw.push_back(*e1 / *r);
      sixteen_vs_one.push_back(*e16 / *e1);
    }
    state.counters["raw_ops/s"] = Median(raw);
    state.counters["enqueue1_ops/s"] = Median(one);
    state.counters["enqueue16_ops/s"] = Median(sixteen);
    state.counters["enqueue1_vs_raw"] = Median(one_vs_raw);
    state.counters["enqueue16_vs_enqueue1"] = Median(sixteen_vs_one);
    state.counters["records_per_group16"] = Median(groups);
  }
}
BENCHMARK(BM_EnqueueRatios)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// --- Latency while maintenance runs ---
//
// Four threads enqueue 16 KiB batches; one transforms each input, dropping
// two of three (so segments die and maintenance compacts them) and turning
// the third into a branch; four acknowledge the branches. Maintenance runs
// every 2000 records in 8 MiB segments; the run lasts until it ran ten
// times. Every enqueue's and acknowledgement's latency is kept.
void BM_LatencyWithMaintenance(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const std::string dir = FreshDir();
    Options opts;
    opts.segment_bytes = 8 << 20;
    opts.maintenance_records = 2000;
    auto s = OpenWithFlow(dir, opts);
    const model::Batch batch = BatchOfSize(16 << 10);
    std::atomic<bool> stop{false}, failed{false};
    std::vector<std::vector<double>> enqueue_ms(4), sent_ms(4);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        const base::Context ctx;
        while (!stop) {
          const auto start = Clock::now();
          if (!s->Enqueue(ctx, "f", 1, kBig, batch).ok()) {
            failed = true;
            return;
          }
          enqueue_ms[static_cast<size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start)
                  .count());
        }
      });
    }
    workers.emplace_back([&] {
      model::Item item;
      while (!stop) {
        base::Error err = s->NextOutput(Work{"f", ""}, &item);
        if (base::Is(err, ErrNotFound)) {
          std::this_thread::yield();
          continue;
        }
        std::vector<TransformOutput> outs;
        if (item.id % 3 == 0) {
          TransformOutput& o = outs.emplace_back();
          o.destination_id =
              std::string(1, 'd');  // not a literal: g++ 12 -Wrestrict
          o.payload = item.payload.substr(0, 4096);
        }
        if (!err.ok() || !s->Transform(item, outs, 0).ok()) {
          failed = true;
          return;
        }
      }
    });
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        model::Item item;
        while (!stop) {
          base::Error err = s->NextOutput(Work{"f", "d"}, &item);
          if (base::Is(err, ErrNotFound)) {
            std::this_thread::yield();
            continue;
          }
          if (!err.ok()) {
            failed = true;
            return;
          }
          const auto start = Clock::now();
          err = s->Sent(item, 1, "d");
          // Two workers may take the same branch; the second finds it gone.
          if (base::Is(err, ErrNotFound)) continue;
          if (!err.ok()) {
            failed = true;
            return;
          }
          sent_ms[static_cast<size_t>(t)].push_back(
              std::chrono::duration<double, std::milli>(Clock::now() - start)
                  .count());
        }
      });
    }
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (!failed && StoreTestPeer::MaintenanceRuns(*s) < 10 &&
           Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (std::thread& w : workers) w.join();
    if (failed) {
      state.SkipWithError("an operation failed");
      return;
    }
    auto report = [&](const char* name,
                      const std::vector<std::vector<double>>& per_thread) {
      std::vector<double> all;
      for (const auto& v : per_thread)
        all.insert(all.end(), v.begin(), v.end());
      std::sort(all.begin(), all.end());
      state.counters[fmt::format("{}_count", name)] =
          static_cast<double>(all.size());
      if (all.empty()) return;
      state.counters[fmt::format("{}_p50_ms", name)] = all[all.size() / 2];
      state.counters[fmt::format("{}_p99_ms", name)] =
          all[all.size() * 99 / 100];
      state.counters[fmt::format("{}_max_ms", name)] = all.back();
    };
    report("enqueue", enqueue_ms);
    report("sent", sent_ms);
    state.counters["maintenance_runs"] =
        static_cast<double>(StoreTestPeer::MaintenanceRuns(*s));
    state.counters["records_per_group"] = StoreTestPeer::RecordsPerGroup(*s);
    (void)s->Close();
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_LatencyWithMaintenance)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane::store
