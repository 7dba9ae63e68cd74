#pragma once

// What the tests of the consume kinds share: an adapter whose emit step
// keeps batches under a lock (the consumer runs on a thread of its own) and
// refuses the ones a test picks, and a run of the adapter on that thread.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/model/model.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"

namespace quorvane::source {

inline constexpr base::ErrorSentinel ErrTestRefused{"test store refused"};

class Sink {
 public:
  // An adapter of `kind` with `config` whose batches land here.
  Adapter Make(std::string_view kind, std::string_view config,
               std::string flow_id = "f1") {
    Adapter a;
    a.flow = TestFlow(kind, config, std::move(flow_id));
    a.emit = [this](const base::Context&, model::Batch b) {
      base::MutexLock lock(&mu_);
      if (refuse_ && refuse_(b)) {
        ++refused_;
        return base::Error(ErrTestRefused);
      }
      batches_.push_back(std::move(b));
      return base::Error();
    };
    return a;
  }
  // Refuses the batches `refuse` picks; null stores everything.
  void Refuse(std::function<bool(const model::Batch&)> refuse) {
    base::MutexLock lock(&mu_);
    refuse_ = std::move(refuse);
  }
  std::vector<model::Batch> Batches() {
    base::MutexLock lock(&mu_);
    return batches_;
  }
  std::vector<std::string> Data() {
    std::vector<std::string> out;
    for (const model::Batch& b : Batches()) out.push_back(b.data.value_or(""));
    return out;
  }
  int Refused() {
    base::MutexLock lock(&mu_);
    return refused_;
  }
  // Waits until at least `n` batches were stored.
  bool WaitFor(size_t n,
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return testing::PollUntil([&] { return Batches().size() >= n; }, limit);
  }

 private:
  base::Mutex mu_;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
  std::function<bool(const model::Batch&)> refuse_ QV_GUARDED_BY(mu_);
  int refused_ QV_GUARDED_BY(mu_) = 0;
};

// The adapter's Run on a thread of its own under a context the test ends.
class Running {
 public:
  explicit Running(Adapter& adapter) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    thread_ = std::thread([this, &adapter, ctx = ctx] {
      base::Error err = adapter.Run(ctx);
      base::MutexLock lock(&mu_);
      result_ = err;
      done_ = true;
    });
  }
  ~Running() { (void)Stop(); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  // Whether Run has returned.
  bool Done() {
    base::MutexLock lock(&mu_);
    return done_;
  }
  // Waits until Run returns on its own; false when it has not within
  // `limit`.
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return testing::PollUntil([&] { return Done(); }, limit);
  }
  // Ends the context, joins and returns Run's result.
  base::Error Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
    base::MutexLock lock(&mu_);
    return result_;
  }

 private:
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Mutex mu_;
  base::Error result_ QV_GUARDED_BY(mu_);
  bool done_ QV_GUARDED_BY(mu_) = false;
};

}  // namespace quorvane::source
