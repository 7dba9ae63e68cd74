// Push intake. One Firehose push of 10,000 records through the push
// decoder into a synced store: the records committed together (one journal record, one
// fdatasync), beside the reference of the same records enqueued one by one
// as separate commits, in one run so that the ratio holds on a disk whose
// speed drifts.
//
// The data directory is $QUORVANE_BENCH_DIR when set, else the system's
// temporary directory.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/budget.h"
#include "src/base/io.h"
#include "src/base/json/parse.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/push.h"
#include "src/store/store.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
constexpr int kRecords = 10000;

std::string FreshDir() {
  const char* env = std::getenv("QUORVANE_BENCH_DIR");
  const fs::path root = env != nullptr ? env : fs::temp_directory_path();
  std::string pattern = (root / "qvbench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string FirehoseBody() {
  std::string body = R"({"requestId":"bench","records":[)";
  for (int i = 0; i < kRecords; ++i) {
    // {"message":"a log line of a usual length"} in base64.
    body += std::string(i == 0 ? "" : ",") +
            R"({"data":"eyJtZXNzYWdlIjoiYSBsb2cgbGluZSBvZiBhIHVzdWFsIGxlbmd0aCJ9"})";
  }
  return body + "]}";
}

// The store with flow "f" installed, and the adapter of one push.
struct Setup {
  std::unique_ptr<store::Store> store;
  model::Flow flow;

  Setup() {
    auto s = store::Store::Open(FreshDir(), int64_t{1} << 40);
    if (!s.ok()) std::abort();
    store = std::move(*s);
    flow.id = "f";
    flow.name = "f";
    flow.source.type = "aws_kinesis_firehose";
    flow.source.config = *base::json::Parse(R"({"token":"t"})");
    flow.queue_bytes = int64_t{1} << 40;
    flow.enabled = true;
    flow.revision = 1;
    model::Version v;
    v.flow = flow;
    if (!store->Install(1, v, true).ok()) std::abort();
  }
  ~Setup() { (void)store->Close(); }

  // Seconds one push of `body` takes; `grouped`: the records in one
  // commit, else each in its own.
  double Push(const std::string& body, bool grouped) {
    source::Adapter a;
    a.flow = flow;
    a.store = store.get();
    a.emit_all = [&](const base::Context& ctx,
                     std::vector<model::Batch> batches) -> base::Error {
      if (grouped) {
        return store->EnqueueMany(ctx, flow.id, flow.revision,
                                  flow.queue_bytes, batches, {});
      }
      for (const model::Batch& b : batches) {
        QV_RETURN_IF_ERROR(store->Enqueue(ctx, flow.id, flow.revision,
                                          flow.queue_bytes, b));
      }
      return base::Error();
    };
    base::StringReader reader(body);
    source::PushRequest req;
    req.body = &reader;
    const auto start = std::chrono::steady_clock::now();
    source::PushResult r = a.HTTP(req);
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;
    if (!r.error.ok()) std::abort();
    return took.count();
  }
};

void BM_FirehosePush(benchmark::State& state) {
  // Each way on a store of its own, so that neither waits for the other's
  // maintenance.
  Setup grouped_store;
  Setup per_record_store;
  const std::string body = FirehoseBody();
  double grouped = 0;
  double per_record = 0;
  for (auto _ : state) {
    grouped += grouped_store.Push(body, true);
    per_record += per_record_store.Push(body, false);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["grouped_s"] = grouped / n;
  state.counters["per_record_s"] = per_record / n;
  state.counters["speedup"] = per_record / grouped;
}
BENCHMARK(BM_FirehosePush)->Iterations(1)->Unit(benchmark::kMillisecond);

// Four pushes of 2.7 KB of zstd that expand to 31 MiB of tiny lines
// (4.6 M points, some 1.5 GB each had they been built), at once, through
// the decoder with a shared 1 GiB budget and the listener's per-request
// ceiling: the process's peak RSS and how each push ended.
void BM_ExpandingZstdPushes(benchmark::State& state) {
  std::string lines;
  while (lines.size() < (size_t{31} << 20)) lines += "m f=1i\n";
  std::string body(ZSTD_compressBound(lines.size()), '\0');
  body.resize(ZSTD_compress(body.data(), body.size(), lines.data(),
                            lines.size(), 19));
  lines = std::string();
  model::Flow flow;
  flow.id = "f";
  flow.source.type = "fennick";
  base::ByteBudget budget(size_t{1} << 30);
  int refused = 0;
  int stored = 0;
  for (auto _ : state) {
    std::atomic<int> over{0};
    std::atomic<int> ok{0};
    std::vector<std::thread> pushes;
    for (int i = 0; i < 4; ++i) {
      pushes.emplace_back([&] {
        // As the listener sets it once the body is read.
        base::ByteCharge charge(
            &budget, std::max(size_t{64} << 20, body.size() * 1024));
        source::Adapter a;
        a.flow = flow;
        a.charge = &charge;
        a.emit_all = [](const base::Context&, std::vector<model::Batch>) {
          return base::Error();
        };
        base::StringReader reader(body);
        source::PushRequest req;
        req.path = "v1/write/metric";
        req.headers = {{"Content-Encoding", "zstd"}};
        req.body = &reader;
        source::PushResult r = a.HTTP(req);
        (r.error.ok() ? ok : over).fetch_add(1);
      });
    }
    for (std::thread& t : pushes) t.join();
    refused += over.load();
    stored += ok.load();
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["body_bytes"] = static_cast<double>(body.size());
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024;
  state.counters["budget_mib"] = static_cast<double>(budget.limit() >> 20);
  state.counters["refused"] = refused;
  state.counters["decoded"] = stored;
}
BENCHMARK(BM_ExpandingZstdPushes)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvane

BENCHMARK_MAIN();
