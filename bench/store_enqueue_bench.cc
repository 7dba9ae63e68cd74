// Durable queue throughput: enqueue of 1 KiB and 64 KiB batches from 1 and
// 16 threads and grouped acknowledgements from 32 lane workers, beside the
// raw rate of write+fsync of the same size on the same disk, and the pause
// an acknowledgement sees when its group's commit runs maintenance.
//
// The data directory is $QUORVANE_BENCH_DIR when set, else the system's
// temporary directory.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/model/json.h"
#include "src/store/store.h"

namespace quorvane::store {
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

// --- Raw write+fsync, the floor every durable operation stands on ---

void BM_RawWriteFsync(benchmark::State& state) {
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
    if (::fsync(fd) != 0) {
      state.SkipWithError("fsync");
      break;
    }
  }
  ::close(fd);
  fs::remove_all(dir);
  state.counters["ops/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawWriteFsync)->Arg(1 << 10)->Arg(64 << 10)->UseRealTime();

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

// --- The pause of an acknowledgement whose group runs maintenance ---
//
// Sealed segments hold 64 KiB batches of which two thirds are gone, so the
// maintenance that the 1024th record starts compacts the rest and writes a
// checkpoint, inside the acknowledgement writer: every Sent waiting meanwhile
// waits for it.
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

}  // namespace
}  // namespace quorvane::store
