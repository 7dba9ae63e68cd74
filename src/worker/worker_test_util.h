#pragma once

// A worker over a real store in a temporary directory, on a fake clock,
// with sources whose adapters only wait for their end (or run what a test
// gives them), and the plans a manager would send it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/source/cursor_key.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/worker/worker.h"

namespace quorvane::worker {

// The worker's private steps, as the control loop runs them.
class WorkerTestPeer {
 public:
  static base::Error Apply(Worker& w, base::Clock::MonoTime start,
                           const cluster::Plan& plan) {
    return w.Apply(start, plan);
  }
  static void Cycle(Worker& w, const cluster::SyncFunc& sync) {
    w.Cycle(base::Context::Background(), sync);
  }
  static void Expire(Worker& w) { w.Expire(); }
  static cluster::Report BuildReport(Worker& w, bool stopped) {
    return w.BuildReport(stopped);
  }
};

// Counts adapter runs per flow and lets a test replace what they do.
class FakeSources {
 public:
  using Body =
      std::function<base::Error(source::Adapter&, const base::Context&)>;

  std::function<base::Error(source::Adapter&, const base::Context&)> Run() {
    return [this](source::Adapter& a, const base::Context& ctx) {
      Body body;
      {
        base::MutexLock l(&mu_);
        ++starts_[a.flow.id];
        body = body_;
      }
      if (body) return body(a, ctx);
      ctx.Wait(std::chrono::hours(1));
      return ctx.Err();
    };
  }
  void SetBody(Body body) {
    base::MutexLock l(&mu_);
    body_ = std::move(body);
  }
  int Starts(const std::string& flow_id) {
    base::MutexLock l(&mu_);
    return starts_[flow_id];
  }

 private:
  base::Mutex mu_;
  std::map<std::string, int> starts_ QV_GUARDED_BY(mu_);
  Body body_ QV_GUARDED_BY(mu_);
};

// Polls `done` for up to ten seconds.
inline bool WaitFor(const std::function<bool()>& done) {
  return quorvane::testing::PollUntil(done);
}

// A flow with its source configuration from JSON.
inline model::Flow TestFlow(std::string_view id, std::string_view type,
                            std::string_view config) {
  model::Flow f;
  f.id = std::string(id);
  f.name = "flow " + std::string(id);
  f.source.type = std::string(type);
  f.source.config = base::json::Parse(config).value();
  f.destination_id = "d1";
  f.queue_bytes = int64_t{1} << 20;
  return f;
}

// Pushed to every worker.
inline model::Flow PushFlow(std::string_view id) {
  return TestFlow(id, "http_server", R"({"token":"t"})");
}
// A paginated poller: one leased task with a cursor.
inline model::Flow CursorFlow(std::string_view id) {
  return TestFlow(id, "http_client",
                  R"({"url":"https://up.example/items","interval_seconds":5,)"
                  R"("pagination":"cursor","items_path":"/items"})");
}

inline model::Destination TestDestination() {
  model::Destination d;
  d.id = "d1";
  d.name = "gateway";
  d.url = "https://127.0.0.1:1";  // loopback: nothing listens
  d.token = "secret";
  return d;
}

// The published snapshot of `flow` under `version_id`.
inline model::Version TestVersion(model::Flow flow, int64_t version_id) {
  flow.revision = version_id;
  flow.enabled = true;
  model::Version v;
  v.flow = std::move(flow);
  v.destinations["d1"] = TestDestination();
  return v;
}

class WorkerTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kManager = "manager-1";

  void SetUp() override {
    OpenStore();
    StartWorker();
  }
  void TearDown() override {
    worker_.reset();
    if (store_) (void)store_->Close();
  }

  void OpenStore() {
    store::Options options;
    options.clock = &clock_;
    base::Result<std::unique_ptr<store::Store>> s =
        store::Store::Open(dir_.path(), int64_t{1} << 30, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  void StartWorker() {
    WorkerOptions options;
    options.clock = &clock_;
    options.run_source = sources_.Run();
    options.diagnose = diagnose_;
    options.hostname = [] { return std::string("test-host"); };
    worker_ = std::make_unique<Worker>(
        base::Context::Background(), store_.get(),
        cluster::Identity{"worker-1", std::string(kManager), "cred"}, "w1",
        std::move(options));
  }
  // A new worker process over the same data directory.
  void Restart() {
    worker_.reset();
    ASSERT_TRUE(store_->Close().ok());
    store_.reset();
    OpenStore();
    StartWorker();
  }

  // A plan of the manager with these assignments.
  cluster::Plan PlanOf(std::vector<cluster::Assignment> assignments,
                       bool lease_all = false) {
    cluster::Plan p;
    p.lease_all = lease_all;
    p.manager_id = std::string(kManager);
    p.lease_millis = cluster::kLeaseMillis;
    p.assignments = std::move(assignments);
    return p;
  }
  static cluster::Assignment Shared(const model::Flow& flow, int64_t version) {
    return cluster::Assignment{.version_id = version,
                               .version = TestVersion(flow, version)};
  }
  static cluster::Assignment Leased(const model::Flow& flow, int64_t version,
                                    uint64_t epoch, std::string cursor = "") {
    model::Flow f = flow;
    return cluster::Assignment{.version_id = version,
                               .version = TestVersion(f, version),
                               .epoch = epoch,
                               .exclusive = true,
                               .identity = cluster::SourceIdentity(f),
                               .cursor = std::move(cursor)};
  }

  // Applies the plan as a cycle that starts now.
  void ApplyNow(const cluster::Plan& plan) {
    base::Error err = WorkerTestPeer::Apply(*worker_, clock_.MonoNow(), plan);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  cluster::Report Reported() {
    return WorkerTestPeer::BuildReport(*worker_, false);
  }
  void Advance(std::chrono::milliseconds d) { clock_.Advance(d); }

  std::string Checkpoint(std::string_view flow, std::string_view key) {
    return store_->Checkpoint(flow, key).value();
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  FakeSources sources_;
  DiagnosticRun diagnose_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace quorvane::worker
