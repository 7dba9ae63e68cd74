#pragma once

// A manager over a real store in a temporary directory, on a fake clock and
// a file environment that can fail the store's writes, with workers that
// report as a worker process would.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/cluster/json.h"
#include "src/cluster/manager.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/fault_env.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cluster {

// One worker process: its identity, its instance and its report counter.
struct FakeWorker {
  Identity identity;
  std::string instance = "instance-1";
  uint64_t sequence = 0;
  // Sent with every report (sequence and instance are filled in).
  Report report;

  FakeWorker() {
    report.protocol = kProtocol;
    report.healthy = true;
    report.ready = true;
  }

  // The next report of this instance.
  Report Next() {
    Report r = report;
    r.instance = instance;
    r.sequence = ++sequence;
    return r;
  }
};

class ClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OpenStore();
    StartManager();
  }

  void TearDown() override {
    manager_.reset();
    if (store_) (void)store_->Close();
  }

  void OpenStore() {
    store::Options options;
    options.env = &env_;
    options.clock = &clock_;
    base::Result<std::unique_ptr<store::Store>> s =
        store::Store::Open(dir_.path(), int64_t{1} << 30, options);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }

  void StartManager() {
    base::Result<std::unique_ptr<Manager>> m = NewManager(store_.get(), clock_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = std::move(*m);
  }

  // A new process over the same data directory.
  void Restart() {
    manager_.reset();
    env_.Clear();
    // A store that failed a write closes with that error.
    (void)store_->Close();
    store_.reset();
    OpenStore();
    StartManager();
  }

  int64_t Now() const { return base::UnixMillis(clock_.WallNow()); }
  void Advance(int64_t ms) { clock_.Advance(std::chrono::milliseconds(ms)); }

  // Fails the store's next journal write; the store then refuses every
  // later operation until it is reopened.
  void FailNextWrite() { env_.FailNext(testing::FaultOp::kWrite); }

  // The state as the store holds it.
  State Stored() {
    base::Result<std::string> text = store_->Setting(kStateKey);
    EXPECT_TRUE(text.ok()) << text.error().message();
    if (!text.ok()) return State();
    base::Result<State> state = UnmarshalJson<State>(*text);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.ok() ? *state : State();
  }

  // A remote worker joined with a fresh token.
  FakeWorker Joined(std::string_view id) {
    FakeWorker w;
    base::Result<IssuedToken> token = manager_->JoinToken();
    EXPECT_TRUE(token.ok()) << token.error().message();
    if (!token.ok()) return w;
    base::Result<Identity> identity =
        manager_->Join(id, "name-" + std::string(id), token->token, "host");
    EXPECT_TRUE(identity.ok()) << identity.error().message();
    if (identity.ok()) w.identity = *identity;
    return w;
  }

  FakeWorker LocalWorker(std::string_view id) {
    FakeWorker w;
    base::Result<Identity> identity = manager_->Local(id, "local");
    EXPECT_TRUE(identity.ok()) << identity.error().message();
    if (identity.ok()) w.identity = *identity;
    return w;
  }

  base::Result<Plan> Sync(FakeWorker& w) {
    return manager_->Sync(w.identity, w.Next());
  }

  // Syncs and expects a plan.
  Plan MustSync(FakeWorker& w) {
    base::Result<Plan> plan = Sync(w);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    return plan.ok() ? *plan : Plan();
  }

  const Node* FindNode(const std::vector<Node>& nodes, std::string_view id) {
    for (const Node& n : nodes) {
      if (n.id == id) return &n;
    }
    return nullptr;
  }

  Node NodeOf(std::string_view id) {
    std::vector<Node> nodes = manager_->Nodes();
    const Node* n = FindNode(nodes, id);
    EXPECT_NE(n, nullptr) << id;
    return n ? *n : Node();
  }

  // A flow of `type` with its source configuration from JSON.
  static model::Flow FlowOf(std::string_view id, std::string_view type,
                            std::string_view config) {
    model::Flow f;
    f.id = std::string(id);
    f.name = "flow " + std::string(id);
    f.source.type = std::string(type);
    base::Result<base::json::Value> v = base::json::Parse(config);
    EXPECT_TRUE(v.ok()) << config;
    if (v.ok()) f.source.config = *v;
    f.destination_id = "d1";
    f.queue_bytes = int64_t{1} << 20;
    return f;
  }
  // Runs on every worker.
  static model::Flow SharedFlow(std::string_view id) {
    return FlowOf(id, "http_server", R"({"token":"t"})");
  }
  // One leased task.
  static model::Flow ExclusiveFlow(
      std::string_view id, std::string_view url = "https://up.example") {
    return FlowOf(
        id, "http_client",
        R"({"url":")" + std::string(url) + R"(","interval_seconds":5})");
  }

  // Saves the flow as a draft and publishes it; returns the version ID.
  int64_t Publish(model::Flow flow) {
    if (!have_destination_) {
      model::Destination d;
      d.id = "d1";
      d.name = "gateway";
      d.url = "https://gw.example";
      d.token = "secret";
      EXPECT_TRUE(store_->SaveDestination(d).ok());
      have_destination_ = true;
    }
    base::Result<model::Flow> current = store_->Flow(flow.id);
    flow.revision = current.ok() ? current->revision : 0;
    base::Error err = store_->SaveDraft(flow);
    EXPECT_TRUE(err.ok()) << err.message();
    base::Result<model::Destination> d = store_->Destination("d1");
    EXPECT_TRUE(d.ok());
    base::Result<int64_t> id =
        store_->Publish(flow, d.ok() ? *d : model::Destination());
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  testing::TempDir dir_;
  testing::FaultEnv env_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Manager> manager_;
  bool have_destination_ = false;
};

// The assignment of `flow_id` in a list, or nullptr.
inline const Assignment* FindAssignment(const std::vector<Assignment>& list,
                                        std::string_view flow_id) {
  for (const Assignment& a : list) {
    if (a.version.flow.id == flow_id) return &a;
  }
  return nullptr;
}

}  // namespace quorvane::cluster
