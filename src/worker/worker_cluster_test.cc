// Remote workers and a manager over HTTPS on loopback: join, sync, run a
// published flow, and hand an exclusive flow with its cursor to the next
// worker.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "src/cluster/http.h"
#include "src/cluster/manager.h"
#include "src/http/listener.h"
#include "src/testing/test_pki.h"
#include "src/worker/worker.h"
#include "src/worker/worker_test_util.h"

namespace quorvane::worker {
namespace {

// One worker process: its store, its client of the manager, the worker.
struct RemoteWorker {
  testing::TempDir dir;
  std::unique_ptr<store::Store> store;
  std::unique_ptr<cluster::Client> client;
  std::unique_ptr<Worker> worker;
};

class WorkerClusterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = Open(manager_dir_.path());
    manager_ = std::move(cluster::NewManager(store_.get(), clock_).value());
    http::ListenerOptions options;
    options.address = "127.0.0.1:0";
    options.handler = manager_->Handler(false);
    options.tls =
        http::TlsOptions{pki_.server_cert_file(), pki_.server_key_file(), ""};
    listener_ =
        std::move(http::Listener::Start(io_, std::move(options)).value());
    url_ = "https://localhost:" + std::to_string(listener_->port()) + "/";
  }
  void TearDown() override {
    listener_->Shutdown(std::chrono::seconds(1));
    manager_.reset();
    (void)store_->Close();
  }

  std::unique_ptr<store::Store> Open(const std::string& dir) {
    store::Options options;
    options.clock = &clock_;
    return std::move(
        store::Store::Open(dir, int64_t{1} << 30, options).value());
  }

  int64_t Publish(model::Flow flow) {
    EXPECT_TRUE(store_->SaveDestination(TestDestination()).ok());
    EXPECT_TRUE(store_->SaveDraft(flow).ok());
    return store_->Publish(flow, TestDestination()).value();
  }

  // Joins with a fresh one-use token and builds the worker.
  void Join(RemoteWorker& w, const std::string& id) {
    w.store = Open(w.dir.path());
    // Handshakes under sanitizers on a loaded machine can take seconds.
    w.client = std::move(cluster::NewClient(url_, pki_.ca_file(), "", "",
                                            std::chrono::seconds(30))
                             .value());
    cluster::Identity identity = LoadIdentity(w.store.get()).value();
    identity.id = id;
    const std::string token = manager_->JoinToken().value().token;
    base::Result<cluster::Identity> joined = w.client->Join(
        base::Context(), {identity.id, "name " + id, token, "host-" + id});
    ASSERT_TRUE(joined.ok()) << joined.error().message();
    ASSERT_TRUE(SaveIdentity(w.store.get(), *joined).ok());
    // The token was for one use only.
    EXPECT_FALSE(
        w.client->Join(base::Context(), {"other", "", token, ""}).ok());
    WorkerOptions options;
    options.clock = &clock_;
    options.run_source = sources_.Run();
    options.sync_timeout = std::chrono::seconds(30);
    w.worker = std::make_unique<Worker>(base::Context(), w.store.get(), *joined,
                                        id, std::move(options));
  }
  void Cycle(RemoteWorker& w) {
    WorkerTestPeer::Cycle(*w.worker, w.client->SyncFunction());
  }

  testing::TempDir manager_dir_;
  testing::FakeClock clock_;
  testing::TestPki pki_;
  http::IoPool io_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<cluster::Manager> manager_;
  std::unique_ptr<http::Listener> listener_;
  std::string url_;
  FakeSources sources_;
};

TEST_F(WorkerClusterTest, ExclusiveFlowMovesWithItsCursor) {
  const model::Flow flow = CursorFlow("c");
  const std::string key = source::CursorKey(flow);
  const int64_t version = Publish(flow);
  // What each start of the source found as its resume position.
  base::Mutex mu;
  std::vector<std::string> resumed_from;
  sources_.SetBody([&](source::Adapter& a, const base::Context& ctx) {
    {
      base::MutexLock l(&mu);
      resumed_from.push_back(a.store->Checkpoint(a.flow.id, key).value());
    }
    ctx.Wait(std::chrono::hours(1));
    return ctx.Err();
  });

  RemoteWorker a;
  Join(a, "worker-a");
  Cycle(a);
  ASSERT_TRUE(a.worker->Admit("c").ok());
  EXPECT_EQ(a.store->Flow("c").value().revision, version);
  EXPECT_EQ(manager_->Task("c").owner_node_id, "worker-a");
  // The source starts on its own task: let it read its resume position
  // before the pages below move it.
  ASSERT_TRUE(WaitFor([&] {
    base::MutexLock l(&mu);
    return resumed_from.size() == 1;
  }));

  // Two pages arrive through the admission guard and are delivered in
  // order, which moves the takeover cursor.
  for (const char* next : {"p1", "p2"}) {
    model::Batch b;
    b.format = "json";
    b.data = "{}";
    b.cursor_key = key;
    b.next_cursor = next;
    ASSERT_TRUE(a.store
                    ->EnqueueGuard(base::Context(), "c", version, 1 << 20, b,
                                   [&] { return a.worker->Admit("c"); })
                    .ok());
  }
  for (int i = 0; i < 2; ++i) {
    model::Item in;
    ASSERT_TRUE(a.store->Next("c", &in).ok());
    ASSERT_TRUE(
        a.store->Transform(in, {{"logging", "d1", "", std::string("x")}}, 0)
            .ok());
    model::Item out;
    ASSERT_TRUE(a.store->NextOutput({"c", "d1"}, &out).ok());
    ASSERT_TRUE(a.store->Sent(out, 1, "d1").ok());
  }
  EXPECT_EQ(a.store->Checkpoint("c", "transfer:" + key).value(), "p2");
  clock_.Advance(std::chrono::seconds(5));
  Cycle(a);
  EXPECT_EQ(manager_->Task("c").cursor, "p2");

  // The first worker stops: its final report releases the task.
  a.worker->Sources().Close();
  cluster::Report last = WorkerTestPeer::BuildReport(*a.worker, true);
  ASSERT_TRUE(a.client->Sync(base::Context(), a.worker->identity(), last).ok());
  a.worker.reset();

  RemoteWorker b;
  Join(b, "worker-b");
  clock_.Advance(std::chrono::seconds(1));
  Cycle(b);
  ASSERT_TRUE(b.worker->Admit("c").ok());
  const cluster::Task task = manager_->Task("c");
  EXPECT_EQ(task.owner_node_id, "worker-b");
  EXPECT_GT(task.assignment_epoch, 1u);  // a move raises the epoch
  EXPECT_EQ(b.store->Checkpoint("c", key).value(), "p2");
  ASSERT_TRUE(WaitFor([&] {
    base::MutexLock l(&mu);
    return resumed_from.size() == 2;
  }));
  base::MutexLock l(&mu);
  EXPECT_EQ(resumed_from[0], "");
  EXPECT_EQ(resumed_from[1], "p2");
}

}  // namespace
}  // namespace quorvane::worker
