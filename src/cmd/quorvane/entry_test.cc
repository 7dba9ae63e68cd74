/*
 * Tests the one-time import into the manager store, the in-process sync, and whole runs of the
 * process in both roles. The import tests fill one real store, seed another and compare the two.
 * Most run tests start Run on a second thread, wait for the start record in a captured log, send
 * requests if needed, then cancel the context and join. Runs that must fail, or are stopped
 * beforehand, are called directly. Several tests then reopen the data directories, which relies on
 * Run having closed its stores.
 */
#include "src/cmd/quorvane/entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/cluster/manager.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/http/listener.h"
#include "src/store/errors.h"
#include "src/store/store.h"
#include "src/testing/http_client.h"
#include "src/testing/temp_dir.h"
#include "src/testing/test_pki.h"
#include "src/worker/worker.h"

namespace quorvane::cmd::quorvane {
namespace {

constexpr int64_t kQueueBytes = int64_t{1} << 30;

// A failed open is recorded as a non-fatal failure and gives nullptr, so a caller that goes on to
// use the store has to check the pointer first.
std::unique_ptr<store::Store> OpenStore(const std::string& dir) {
  base::Result<std::unique_ptr<store::Store>> s =
      store::Store::Open(dir, kQueueBytes);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

model::Destination Gateway(std::string id) {
  model::Destination d;
  d.id = std::move(id);
  d.name = "gateway " + d.id;
  d.url = "https://gw.example";
  d.token = "secret";
  return d;
}

// The flow always names "d1", so that destination is saved before the flow. The queue limit is 1
// MiB (1,048,576 bytes); two flows made here differ only in id and name.
model::Flow FlowOf(std::string id) {
  model::Flow f;
  f.id = std::move(id);
  f.name = "flow " + f.id;
  f.source.type = "http_server";
  f.source.config = base::json::Parse(R"({"token":"t"})").value();
  f.destination_id = "d1";
  f.queue_bytes = int64_t{1} << 20;
  return f;
}

// A single-node data directory as an earlier version left it: an
// administrator hash, two destinations, a published flow and a draft.
void FillSingleNode(store::Store& s) {
  ASSERT_TRUE(s.SetSetting("admin_hash", "$2b$10$hash").ok());
  ASSERT_TRUE(s.SaveDestination(Gateway("d1")).ok());
  ASSERT_TRUE(s.SaveDestination(Gateway("d2")).ok());
  // Publish gets the draft just saved and the destination it names. The version made here gives f1
  // a revision above 0, while f2 stays a draft with revision 0.
  const model::Flow published = FlowOf("f1");
  ASSERT_TRUE(s.SaveDraft(published).ok());
  base::Result<int64_t> v = s.Publish(published, Gateway("d1"));
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_TRUE(s.SaveDraft(FlowOf("f2")).ok());
}

// The worker store lies in the temporary directory itself and the manager store in its "manager"
// subdirectory, the layout of the server role.
class SeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = OpenStore(dir_.path());
    manager_ = OpenStore(dir_.Join("manager"));
    // A fatal failure in SetUp skips the test body, so the tests can dereference both pointers
    // unchecked.
    ASSERT_TRUE(worker_ && manager_);
  }

  // Declared before the stores and so destroyed after them: the directory must outlast the stores
  // open in it.
  testing::TempDir dir_;
  std::unique_ptr<store::Store> worker_;
  std::unique_ptr<store::Store> manager_;
};

TEST_F(SeedTest, FirstStartCopiesEverythingOnce) {
  FillSingleNode(*worker_);
  ASSERT_TRUE(SeedManager(*manager_, *worker_).ok());

  EXPECT_EQ(manager_->Setting("admin_hash").value(), "$2b$10$hash");
  EXPECT_EQ(manager_->Destinations().value(), worker_->Destinations().value());
  const std::vector<model::Flow> flows = manager_->Flows().value();
  ASSERT_EQ(flows, worker_->Flows().value());
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_GT(flows[0].revision, 0);
  EXPECT_TRUE(flows[0].enabled);
  // An installed version records its own number in its flow.
  model::Version want = worker_->Version(flows[0].revision).value();
  want.flow.revision = flows[0].revision;
  EXPECT_EQ(manager_->Version(flows[0].revision).value(), want);
  EXPECT_EQ(flows[1].revision, 0);

  // The cluster manager's first start writes its state; later starts copy
  // nothing, whatever the worker store holds by then.
  base::Result<std::unique_ptr<cluster::Manager>> m =
      cluster::NewManager(manager_.get());
  ASSERT_TRUE(m.ok()) << m.error().message();
  // The worker store now differs in a destination and in the hash, so a second import would show
  // as three destinations or as the other hash.
  ASSERT_TRUE(worker_->SaveDestination(Gateway("d3")).ok());
  ASSERT_TRUE(worker_->SetSetting("admin_hash", "$2b$10$other").ok());
  ASSERT_TRUE(SeedManager(*manager_, *worker_).ok());
  EXPECT_EQ(manager_->Destinations().value().size(), 2u);
  EXPECT_EQ(manager_->Setting("admin_hash").value(), "$2b$10$hash");
}

// A single draft is enough to stop the import, even with no administrator hash in the manager
// store. The counts stay at the one destination and one flow saved here, although the worker holds
// two of each.
TEST_F(SeedTest, ManagerWithAFlowTakesNothing) {
  FillSingleNode(*worker_);
  ASSERT_TRUE(manager_->SaveDestination(Gateway("d1")).ok());
  model::Flow own = FlowOf("own");
  ASSERT_TRUE(manager_->SaveDraft(own).ok());

  ASSERT_TRUE(SeedManager(*manager_, *worker_).ok());
  EXPECT_TRUE(manager_->Setting("admin_hash").error().Is(store::ErrNotFound));
  EXPECT_EQ(manager_->Destinations().value().size(), 1u);
  EXPECT_EQ(manager_->Flows().value().size(), 1u);
}

// A missing hash and empty lists are no error: the import succeeds and the setting stays absent
// instead of becoming an empty string.
TEST_F(SeedTest, WorkerWithoutPasswordOrData) {
  ASSERT_TRUE(SeedManager(*manager_, *worker_).ok());
  EXPECT_TRUE(manager_->Setting("admin_hash").error().Is(store::ErrNotFound));
  EXPECT_TRUE(manager_->Flows().value().empty());
}

// With only the worker store closed, the manager store is open and empty, so the import is due and
// the error comes from the worker's side. With both closed the result is ErrClosed again.
TEST_F(SeedTest, StoreFailuresAreReturned) {
  FillSingleNode(*worker_);
  ASSERT_TRUE(worker_->Close().ok());
  EXPECT_TRUE(SeedManager(*manager_, *worker_).Is(store::ErrClosed));
  ASSERT_TRUE(manager_->Close().ok());
  EXPECT_TRUE(SeedManager(*manager_, *worker_).Is(store::ErrClosed));
}

TEST(LocalSyncTest, CallsTheManagerUnlessTheContextEnded) {
  testing::TempDir dir;
  std::unique_ptr<store::Store> s = OpenStore(dir.path());
  ASSERT_TRUE(s);
  base::Result<std::unique_ptr<cluster::Manager>> m =
      cluster::NewManager(s.get());
  ASSERT_TRUE(m.ok()) << m.error().message();
  base::Result<cluster::Identity> id = (*m)->Local("w1", "local");
  ASSERT_TRUE(id.ok()) << id.error().message();
  cluster::Report report;
  report.protocol = cluster::kProtocol;
  report.instance = "instance-1";
  report.sequence = 1;

  base::Context ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
  base::Result<cluster::Plan> plan = LocalSync(**m, ctx, *id, report);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_EQ(plan->manager_id, (*m)->ID());

  cancel();
  report.sequence = 2;
  EXPECT_TRUE(LocalSync(**m, ctx, *id, report).error().Is(base::ErrCanceled));
  // A refused identity is the manager's answer, passed on.
  cluster::Identity wrong = *id;
  wrong.credential = "nope";
  // A fresh context replaces the cancelled one, which would end the call before the manager saw
  // the wrong credential.
  EXPECT_FALSE(LocalSync(**m, base::Context(), wrong, report).ok());
}

// Runs the entry on a thread of the test with the signals left alone.
class RunTest : public ::testing::Test {
 protected:
  RunTest() { options_.data_dir = dir_.path(); }

  // Port 0 lets the system choose free ports. The start record prints the address as configured,
  // still with port 0, so a test that has to connect sets a port from FreePort instead.
  Options Quiet() {
    Options o = options_;
    o.admin_listen = "127.0.0.1:0";
    o.ingest_listen = "127.0.0.1:0";
    return o;
  }

  // Runs the entry to the end, stopping it once the start record is out
  // and `while_running` has returned.
  base::Error RunUntilStarted(const Options& o,
                              const std::function<void()>& while_running = {}) {
    base::Context ctx;
    base::CancelFunc cancel;
    std::tie(ctx, cancel) = base::WithCancel(base::Context::Background());
    Environment env = Env();
    env.stop = ctx;
    base::Error result;
    // The thread holds references to locals of this function and to the caller's options, so it
    // must be joined before the return. The join also makes its write to result visible here.
    std::thread run([&o, &env, &result] { result = quorvane::Run(o, env); });
    // If the record does not appear within WaitFor's minute, the callback is skipped, but the run
    // is still cancelled and joined and its error returned. The search covers everything logged so
    // far, not just this run's records.
    if (log_.WaitFor("Tarnlet started") && while_running) while_running();
    cancel();
    run.join();
    return result;
  }

  // With signals off, the stop context is what ends a healthy run. The password has 21 characters,
  // above the minimum of 12 that a first start asks for.
  Environment Env() {
    Environment env;
    env.admin_password = "correct horse battery";
    env.logger = &log_.logger();
    env.signals = false;
    return env;
  }

  testing::TempDir dir_;
  Options options_;
  CapturedLog log_;
};

TEST_F(RunTest, StopsCleanly) {
  ASSERT_TRUE(RunUntilStarted(Quiet()).ok());
  EXPECT_TRUE(
      log_.Has("msg=\"Tarnlet started\" role=server "
               "worker_enabled=true admin=127.0.0.1:0 "
               "ingest=127.0.0.1:0"))
      << log_.Text();
  // Both stores were closed: the directories open again.
  EXPECT_TRUE(OpenStore(dir_.path()));
  EXPECT_TRUE(OpenStore(dir_.Join("manager")));
}

TEST_F(RunTest, WithoutLocalWorker) {
  Options o = Quiet();
  o.local_worker = false;
  // Without a worker no ingest listener is started, so this address only shows up in the start
  // record.
  o.ingest_listen = "127.0.0.1:1";
  ASSERT_TRUE(RunUntilStarted(o).ok());
  EXPECT_TRUE(
      log_.Has("worker_enabled=false admin=127.0.0.1:0 "
               "ingest=127.0.0.1:1"))
      << log_.Text();
  // No worker store was opened in the data directory itself.
  EXPECT_EQ(testing::ReadAll(dir_.Join("master.key")), "");
  EXPECT_NE(testing::ReadAll(dir_.Join("manager/master.key")), "");
}

TEST_F(RunTest, StartErrors) {
  testing::TestPki pki;
  const std::string cert = pki.server_cert_file();
  const std::string key = pki.server_key_file();
  const std::string text = dir_.Join("text.pem");
  // A readable file that holds no certificate, to tell a failed parse of the client CA from a
  // failed open.
  testing::WriteAll(text, "no certificate here\n");
  struct Case {
    const char* label;
    std::string role, tls_cert, tls_key, client_ca;
    // A limit of 1 is accepted, so those rows fail for their own reason; the last row's 0 fails on
    // the limit itself.
    int64_t queue_bytes;
    std::string want;  // empty: any error
  } cases[] = {
      {"role differs in case", "Server", "", "", "", 1,
       "role 必须是 server 或 worker"},
      {"key alone", "server", "", key, "", 1, "HTTPS 证书和私钥必须一起配置"},
      {"certificate alone", "server", cert, "", "", 1,
       "HTTPS 证书和私钥必须一起配置"},
      {"client CA without HTTPS", "server", "", "", pki.ca_file(), 1,
       "mTLS 需要管理服务 HTTPS"},
      {"client CA file missing", "server", cert, key, dir_.Join("none.pem"), 1,
       "open " + dir_.Join("none.pem") + ": No such file or directory"},
      {"client CA without a certificate", "server", cert, key, text, 1,
       "worker-client-ca 无有效证书"},
      {"queue limit below one", "server", "", "", "", 0, ""},
  };
  // Run is called on the test's own thread with nothing to stop it, so it returns only because
  // start-up fails. The rows share one data directory and build on what earlier rows left there.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Options o = Quiet();
    o.role = c.role;
    o.admin_tls_cert = c.tls_cert;
    o.admin_tls_key = c.tls_key;
    o.worker_client_ca = c.client_ca;
    o.queue_bytes = c.queue_bytes;
    // The TLS checks come after the local worker started: it is stopped
    // and joined before its store closes, and the stores open again.
    const base::Error err = quorvane::Run(o, Env());
    EXPECT_FALSE(err.ok());
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_TRUE(OpenStore(dir_.path()));
    EXPECT_TRUE(OpenStore(dir_.Join("manager")));
  }
}

TEST_F(RunTest, FirstStartNeedsAnAdministratorPassword) {
  Environment env = Env();
  env.admin_password = "short";
  const base::Error err = quorvane::Run(Quiet(), env);
  EXPECT_EQ(err.message(),
            "首次启动 QUORVANE_ADMIN_PASSWORD：密码至少需要 12 个字符");
  // The hash set on a first start is kept; the variable is not needed
  // again.
  ASSERT_TRUE(RunUntilStarted(Quiet()).ok());
  env.admin_password = "";
  // The context is cancelled before Run begins, so this run ends by itself without a second
  // thread. Its success shows that an empty password is accepted once a hash is stored.
  std::pair<base::Context, base::CancelFunc> stopped =
      base::WithCancel(base::Context::Background());
  stopped.second();
  env.stop = stopped.first;
  EXPECT_TRUE(quorvane::Run(Quiet(), env).ok());
}

TEST_F(RunTest, AdminAddressInUse) {
  http::IoPool io(1);
  http::ListenerOptions lo;
  lo.address = "127.0.0.1:0";
  lo.handler = [](http::Request&, http::Response&) {};
  auto busy = http::Listener::Start(io, std::move(lo));
  ASSERT_TRUE(busy.ok()) << busy.error().message();

  Options o = Quiet();
  // This is the port the system picked for port 0, still held by the busy listener.
  o.admin_listen = (*busy)->address();
  const base::Error err = quorvane::Run(o, Env());
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("address"), std::string::npos) << err.message();
  // The listener's failure follows the start record.
  EXPECT_TRUE(log_.Has("Tarnlet started")) << log_.Text();
  (*busy)->Shutdown(std::chrono::seconds(0));
}

TEST_F(RunTest, ConsoleOverHttpsWithoutClientCertificate) {
  testing::TestPki pki;
  Options o = Quiet();
  o.admin_listen = "127.0.0.1:" + std::to_string(FreePort());
  o.admin_tls_cert = pki.server_cert_file();
  o.admin_tls_key = pki.server_key_file();
  o.worker_client_ca = pki.ca_file();

  // Starts as an error, so the ASSERT below fails if the service never started and the callback
  // did not run.
  base::Result<testing::HttpResponse> r = base::Error::New("not started");
  const base::Error result = RunUntilStarted(o, [&] {
    r = testing::HttpClient("https://" + o.admin_listen,
                            {.ca_file = pki.ca_file()})
            .Get("/healthz");
  });
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"status\":\"ok\"}\n");
}

// The local worker is the ingest listener's worker and the manager's node
// endpoints answer on the management listener.
TEST_F(RunTest, LocalWorkerServesIngestAndNodeEndpoints) {
  Options o = Quiet();
  o.admin_listen = "127.0.0.1:" + std::to_string(FreePort());
  o.ingest_listen = "127.0.0.1:" + std::to_string(FreePort());
  struct Case {
    const char* label;
    std::string address;
    testing::HttpRequest request;
    int status;
    std::string body;
    std::string retry_after;
  } cases[] = {
      {"ingest health",
       o.ingest_listen,
       {"GET", "/healthz", {}, {}},
       200,
       "{\"status\":\"ok\"}\n",
       ""},
      {"push to an unknown flow",
       o.ingest_listen,
       {"POST", "/ingest/no-such-flow", {}, "cpu value=1\n"},
       503,
       "Worker 未接受该数据流的新输入\n",
       "1"},
      {"agent write to an unknown flow",
       o.ingest_listen,
       {"POST", "/v1/write/metrics?flow=no-such-flow", {}, "{}"},
       503,
       "Worker 未接受该数据流的新输入\n",
       "1"},
      {"malformed join",
       o.admin_listen,
       {"POST", "/node/v1/join", {{"Content-Type", "application/json"}}, "{"},
       400,
       "invalid node request\n",
       ""},
  };
  // Answers are only collected while the service runs; they are compared after it has stopped, in
  // the order of the cases.
  std::vector<base::Result<testing::HttpResponse>> got;
  const base::Error result = RunUntilStarted(o, [&] {
    for (const Case& c : cases) {
      got.push_back(testing::HttpClient("http://" + c.address).Do(c.request));
    }
  });
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(got[i].ok()) << got[i].error().message();
    EXPECT_EQ(got[i]->status, c.status);
    EXPECT_EQ(got[i]->body, c.body);
    EXPECT_EQ(got[i]->Header("Retry-After"), c.retry_after);
  }
  // The local worker registered under the identity it saved.
  std::unique_ptr<store::Store> worker_store = OpenStore(dir_.path());
  // The run has closed this store by now, so the identity is read from what it left on disk.
  ASSERT_TRUE(worker_store);
  base::Result<std::string> identity =
      worker_store->Setting(std::string(worker::kIdentityKey));
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_NE(identity->find("\"credential\""), std::string::npos);
}

// A worker process joins once with the token file, keeps the identity it
// got, and serves the ingest listener.
TEST_F(RunTest, WorkerRoleJoinsOnceAndServesIngest) {
  // The manager side runs in the test itself, so its node list can be read directly. The handler
  // works on the manager and the manager on the store; declaring them in the order store, manager,
  // listener destroys them in reverse.
  testing::TempDir manager_dir;
  std::unique_ptr<store::Store> manager_store = OpenStore(manager_dir.path());
  ASSERT_TRUE(manager_store);
  base::Result<std::unique_ptr<cluster::Manager>> manager =
      cluster::NewManager(manager_store.get());
  ASSERT_TRUE(manager.ok()) << manager.error().message();
  base::Result<cluster::IssuedToken> token = (*manager)->JoinToken();
  ASSERT_TRUE(token.ok()) << token.error().message();

  http::IoPool io(1);
  http::ListenerOptions lo;
  lo.address = "127.0.0.1:0";
  lo.handler = (*manager)->Handler(false);
  auto node_listener = http::Listener::Start(io, std::move(lo));
  ASSERT_TRUE(node_listener.ok()) << node_listener.error().message();

  Options o = Quiet();
  o.role = "worker";
  o.manager_url = "http://" + (*node_listener)->address();
  o.worker_name = "edge-1";
  o.ingest_listen = "127.0.0.1:" + std::to_string(FreePort());
  // A missing token file stops a first start.
  o.join_token_file = dir_.Join("missing-token");
  const base::Error missing = quorvane::Run(o, Env());
  EXPECT_EQ(missing.message().rfind("读取首次加入凭证：", 0), 0u)
      << missing.message();

  // The token is sent without the white space around it.
  o.join_token_file = dir_.Join("token");
  testing::WriteAll(o.join_token_file, "  " + token->token + " \n\n");
  base::Result<testing::HttpResponse> health = base::Error::New("not started");
  base::Error result = RunUntilStarted(o, [&] {
    health = testing::HttpClient("http://" + o.ingest_listen).Get("/healthz");
  });
  EXPECT_TRUE(result.ok()) << result.message();
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  // One node under the configured name shows that the start without a token file registered
  // nothing and the next one joined once.
  std::vector<cluster::Node> nodes = (*manager)->Nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "edge-1");

  // The stored credential is used again: the token file is not read (the
  // token could not be used twice anyway).
  o.join_token_file = "";
  // The first run's start record is still in the log; left there, RunUntilStarted would find it at
  // once and could cancel the second run before it had started.
  log_.Clear();
  result = RunUntilStarted(o);
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_TRUE(log_.Has("role=worker worker_enabled=true")) << log_.Text();
  EXPECT_EQ((*manager)->Nodes().size(), 1u);
  (*node_listener)->Shutdown(std::chrono::seconds(0));
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
