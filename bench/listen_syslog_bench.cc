// Syslog over loopback TCP: loggen sends octet-counted RFC 5424 messages on
// 16 connections into a syslog flow. Two emit steps in one run: one that
// only counts (the listener's own cost: accept, framing, parsing, point
// encoding) and the real store's (every record made durable one by one, as
// each connection's records are). Reported per record: records per second
// of wall time and per CPU second of this process (the listener's threads;
// loggen runs in a process of its own), and the store's rate as a ratio of
// the counting one.
//
// The data directory is $QUORVANE_BENCH_DIR when set, else the system's
// temporary directory. Needs loggen (Debian syslog-ng-core).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/emit.h"
#include "src/store/store.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
constexpr int kConnections = 16;
// The store's run is shorter: with nothing delivering, its queue only grows.
constexpr int kPerConnection = 20000;
constexpr int kStorePerConnection = 2000;

std::string FreshDir() {
  const char* env = std::getenv("QUORVANE_BENCH_DIR");
  const fs::path root = env != nullptr ? env : fs::temp_directory_path();
  std::string pattern = (root / "qvbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// loggen as `make deps` unpacks it under test/peers (make bench tells
// where the checkout is), else from the path; "" when neither has it.
std::string Loggen() {
  if (const char* root = std::getenv("QUORVANE_SOURCE_DIR")) {
    const std::string dir = std::string(root) + "/test/peers/syslog-ng";
    if (fs::exists(dir + "/root/usr/bin/loggen")) return dir + "/loggen";
  }
  return std::system("command -v loggen >/dev/null 2>&1") == 0 ? "loggen"
                                                               : "";
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Rate {
  double records = 0;
  double wall_s = 0;
  double cpu_s = 0;
};

// One loggen run of `per_connection` records on each connection into a
// syslog flow whose records go to `emit`; `counted` tells how many arrived.
Rate Run(source::Emit emit, const std::atomic<int64_t>& counted,
         int per_connection) {
  const int64_t records = int64_t{kConnections} * per_connection;
  const int port = testing::FreePort();
  source::Adapter a;
  a.flow.id = "bench";
  a.flow.source.type = "syslog";
  a.flow.source.config =
      *base::json::Parse(R"({"address":"127.0.0.1:)" + std::to_string(port) +
                         R"("})");
  a.emit = std::move(emit);
  std::atomic<bool> ready{false};
  a.ready = [&ready] { ready = true; };
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread runner([&a, c = ctx] { (void)a.Run(c); });
  if (!testing::PollUntil([&] { return ready.load(); })) std::abort();

  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  testing::Process loggen(
      Loggen(), {"-S", "-P", "-Q", "--active-connections=" +
                                       std::to_string(kConnections),
                 // The count, not loggen's default run time of 10 s, ends
                 // the run.
                 "-n", std::to_string(per_connection), "-I", "3600", "-r",
                 "100000000", "-s", "200", "127.0.0.1", std::to_string(port)});
  if (loggen.Wait(std::chrono::minutes(10)) != 0) std::abort();
  if (!testing::PollUntil([&] { return counted.load() >= records; },
                          std::chrono::minutes(10))) {
    std::abort();
  }
  const std::chrono::duration<double> wall =
      std::chrono::steady_clock::now() - t0;
  Rate r{static_cast<double>(records), wall.count(), CpuSeconds() - cpu0};
  cancel();
  runner.join();
  return r;
}

void Report(benchmark::State& state, const char* name, const Rate& r) {
  state.counters[std::string(name) + "_rec_per_s"] = r.records / r.wall_s;
  state.counters[std::string(name) + "_rec_per_cpu_s"] = r.records / r.cpu_s;
}

void BM_SyslogFromLoggen(benchmark::State& state) {
  if (Loggen().empty()) {
    state.SkipWithError("loggen (Debian syslog-ng-core) is not unpacked");
    return;
  }
  for (auto _ : state) {
    std::atomic<int64_t> counted{0};
    const Rate counting = Run(
        [&counted](const base::Context&, model::Batch b) {
          benchmark::DoNotOptimize(b.data);
          counted.fetch_add(1, std::memory_order_relaxed);
          return base::Error();
        },
        counted, kPerConnection);
    state.SetIterationTime(counting.wall_s);
    Report(state, "counting", counting);
    // Argument 0: the listener alone, for profiling.
    if (state.range(0) == 0) continue;

    auto s = store::Store::Open(FreshDir(), int64_t{1} << 40);
    if (!s.ok()) std::abort();
    std::unique_ptr<store::Store> st = std::move(*s);
    model::Flow flow;
    flow.id = "bench";
    flow.name = "bench";
    flow.source.type = "syslog";
    flow.queue_bytes = int64_t{1} << 40;
    flow.enabled = true;
    flow.revision = 1;
    model::Version v;
    v.flow = flow;
    if (!st->Install(1, v, true).ok()) std::abort();
    source::EmitStep step(st.get(), flow, nullptr, base::SystemClock(), nullptr);
    std::atomic<int64_t> stored{0};
    const Rate store = Run(
        [&](const base::Context& ctx, model::Batch b) {
          base::Error err = step.One(ctx, std::move(b));
          if (err.ok()) stored.fetch_add(1, std::memory_order_relaxed);
          return err;
        },
        stored, kStorePerConnection);
    (void)st->Close();

    Report(state, "store", store);
    state.counters["store_over_counting"] =
        (store.records / store.wall_s) / (counting.records / counting.wall_s);
  }
}
BENCHMARK(BM_SyslogFromLoggen)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane
