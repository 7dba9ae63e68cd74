#pragma once

// Helpers shared by the engine's tests and benchmarks.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/engine/engine.h"
#include "src/model/model.h"
#include "src/point/kvs.h"
#include "src/point/point.h"
#include "src/point/point_pb.h"
#include "src/store/errors.h"
#include "src/store/store.h"
#include "src/testing/temp_dir.h"

namespace quorvane::engine {

// The points of a branch body, read without the pooled decoder's memory
// bound (tiny test points take far more memory than their encoding).
inline std::vector<point::Point> BodyPoints(std::string_view body) {
  point::PBPoints pbs;
  std::vector<point::Point> out;
  if (!pbs.Unmarshal(body).ok()) return out;
  for (point::PBPoint& pb : pbs.arr) out.emplace_back(std::move(pb));
  return out;
}

// A branch body of `n` log points: a message, a counter field and times
// counting up from 1700000000000000000.
inline std::string LogBody(int n) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "log";
    pb.fields = {point::NewKV("message", "line " + std::to_string(i)),
                 point::NewKV("n", int64_t{i})};
    pb.time = 1700000000000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// A delivery step whose senders are empty: every branch goes to `SendWith`.
class SenderlessDelivery : public Delivery {
 public:
  base::Result<std::shared_ptr<Sender>> SenderFor(
      const store::Work&, int64_t, const model::Destination&) override {
    return std::make_shared<Sender>();
  }
  void ReleaseSender(const store::Work&,
                     const std::shared_ptr<Sender>&) override {}
  void DiscardSender(const store::Work&, std::shared_ptr<Sender>) override {}
  void Close() override {}
};

// A version of flow "f" from an "http" source whose branches all go to the
// one "http" destination "d".
inline model::Version OneDestinationVersion() {
  model::Version version;
  version.flow.id = "f";
  version.flow.source.type = "http";
  version.flow.destination_ids = {"d"};
  version.destinations["d"] = model::Destination{.id = "d",
                                                 .name = "d",
                                                 .url = "",
                                                 .token = "",
                                                 .type = "http",
                                                 .config = {}};
  return version;
}

// A store in a fresh temporary directory with `version` installed as
// version 1, and an engine over its queue run on its own thread from Start
// until Stop. For benchmarks: failures abort, WaitEmpty polls. The
// directory goes with the object.
class LaneBench {
 public:
  explicit LaneBench(const model::Version& version) {
    auto opened = store::Store::Open(dir_.path(), int64_t{1} << 40);
    if (!opened.ok()) std::abort();
    store_ = std::move(opened).value();
    if (!store_->Install(1, version, true).ok()) std::abort();
    queue_ = std::make_unique<StoreQueue>(store_.get());
  }
  ~LaneBench() {
    Stop();
    engine_.reset();
    if (!store_->Close().ok()) std::abort();
    store_.reset();
  }
  LaneBench(const LaneBench&) = delete;
  LaneBench& operator=(const LaneBench&) = delete;

  store::Store& store() { return *store_; }

  // Runs an engine with the delivery step `delivery`, which must outlive
  // the run (see Stop).
  void Start(Delivery* delivery) {
    engine_ =
        std::make_unique<Engine>(queue_.get(), Options{.clock = nullptr,
                                                       .logger = nullptr,
                                                       .delivery = delivery,
                                                       .pipeline = {}});
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    runner_ = std::thread([this, run_ctx = ctx] { engine_->Run(run_ctx); });
  }
  // Returns once `lane` holds no due item.
  void WaitEmpty(const store::Work& lane) {
    model::Item item;
    while (!base::Is(store_->NextOutput(lane, &item), store::ErrNotFound)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Cancels the run and waits for the engine's workers.
  void Stop() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

 private:
  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoreQueue> queue_;
  std::unique_ptr<Engine> engine_;
  base::CancelFunc cancel_;
  std::thread runner_;
};

}  // namespace quorvane::engine
