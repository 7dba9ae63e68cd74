// NextOutput reads and decrypts the payload with the store's mutex held, so
// lane workers that call it at once are serialised. This measures how many
// items per second 32 workers on different lanes get out of one store, next
// to a single worker, for payloads of 64 KiB and 1 MiB.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/mutex.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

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

}  // namespace
}  // namespace quorvane::store
