/*
 * Drives a Manager over a store in a temporary directory, with a fake clock and a fake adapter
 * body, to check how runners start, retry, stop and feed live samplers. A test starts a flow,
 * takes the runner's call from FakeRun, then emits batches through the adapter it got or answers
 * the call to end the run. Test and runner threads share the admission record, the clock and the
 * store. They meet at queues, done signals and clock sleepers, so an assertion on shared state has
 * to follow the matching wait.
 */
#include "src/source/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/channel.h"
#include "src/base/mutex.h"
#include "src/model/json.h"
#include "src/source/cursor_key.h"
#include "src/source/pages.h"
#include "src/source/poll.h"
#include "src/source/source_test_util.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::source {

class ManagerTestPeer {
 public:
  static void SetState(Manager& m, std::string_view id, std::string_view status,
                       bool failed) {
    m.SetState(id, status, failed);
  }
  // Waits (without timing) until `n` samplers are registered.
  static void WaitForSamplers(Manager& m, size_t n) {
    while (true) {
      {
        base::MutexLock l(&m.mu_);
        if (m.samples_.size() >= n) return;
      }
      std::this_thread::yield();
    }
  }
};

namespace {

using std::chrono::seconds;

// A runner's adapter as the fake `run` sees it: each call is reported, and
// the call returns what the test hands it (or the context's error when the
// runner is stopped first).
class FakeRun {
 public:
  // nullptr: the runner was stopped. (Not an optional<Error>: g++ 12 under
  // -fsanitize=thread takes an Error moved out of a nested optional for
  // maybe uninitialized.)
  using Reply = base::BoundedQueue<std::shared_ptr<const base::Error>>;
  struct Call {
    Adapter* adapter;
    base::Context ctx;
    std::shared_ptr<Reply> reply;
  };

  // Blocks the runner's thread until the test answers or the context ends. The function captures
  // this, so the FakeRun must outlive the runners; TearDown sees to it by destroying the manager
  // first.
  std::function<base::Error(Adapter&, const base::Context&)> Fn() {
    return [this](Adapter& a, const base::Context& ctx) -> base::Error {
      // Two slots, because a Return and a cancellation may both push while only one reply is
      // popped.
      auto reply = std::make_shared<Reply>(2);
      calls_.Push(Call{&a, ctx, reply});
      auto cb = ctx.OnCancel([reply] { reply->Push(nullptr); });
      std::optional<std::shared_ptr<const base::Error>> r = reply->Pop();
      cb.Reset();
      // A cancelled context wins even when an answer was queued first, so a stopped run reports
      // the context's error.
      if (ctx.Done()) return ctx.Err();
      return r && *r ? **r : base::Error();
    };
  }
  // The next call of `run`; Return answers it.
  Call Next() {
    // Blocks until some runner calls run. Return answers only the call taken last; an earlier one
    // that is still waiting ends through its context.
    Call c = *calls_.Pop();
    last_ = c.reply;
    return c;
  }
  // Needs a Next before it, since last_ is null until then.
  void Return(base::Error err) {
    last_->Push(std::make_shared<const base::Error>(std::move(err)));
  }
  // Counts by emptying the queue, so the calls counted here are lost to a later Next.
  size_t Pending() {
    size_t n = 0;
    while (calls_.TryPop()) ++n;
    return n;
  }

 private:
  base::BoundedQueue<Call> calls_{100};
  std::shared_ptr<Reply> last_;
};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::Options opts;
    opts.clock = &clock_;
    auto s = store::Store::Open(dir_.path(), int64_t{256} << 20, opts);
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
    ManagerOptions mo;
    mo.clock = &clock_;
    mo.run = run_.Fn();
    manager_ = std::make_unique<Manager>(
        base::Context(), store_.get(),
        [this](std::string_view id) -> base::Error {
          // The id is recorded before the answer is given, so a refused request counts as well.
          admitted_.push_back(std::string(id));
          return refuse_;
        },
        mo);
  }
  void TearDown() override {
    // The manager holds a raw pointer to the store, so it has to go before the store closes.
    // store_ is null when SetUp failed to open it.
    manager_.reset();
    if (store_) {
      EXPECT_TRUE(store_->Close().ok());
    }
  }

  // A flow with an installed, enabled version in the store.
  model::Flow Installed(std::string_view kind, std::string_view config,
                        std::string id = "f1") {
    model::Flow f = TestFlow(kind, config, std::move(id));
    f.queue_bytes = int64_t{128} << 20;
    model::Version v;
    v.flow = f;
    const int64_t version = next_version_++;
    EXPECT_TRUE(store_->Install(version, v, true).ok());
    f.revision = version;
    return f;
  }

  // A flow without a state yields a default State here instead of a failure, so a missing entry
  // shows up only in the comparison that follows.
  State StateOf(const std::string& id) { return manager_->States()[id]; }

  int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_.WallNow().time_since_epoch())
        .count();
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  FakeRun run_;
  std::vector<std::string> admitted_;  // read after the runner waits
  base::Error refuse_;
  int64_t next_version_ = 1;
  std::unique_ptr<Manager> manager_;
};

const char* kPoller = R"({"url":"http://127.0.0.1:1/"})";

TEST_F(ManagerTest, EmitStep) {
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  Adapter& a = *run_.Next().adapter;

  struct Case {
    const char* label;
    size_t size;
    // An empty string means the batch is accepted, as an ok Error has no message. The limit is
    // inclusive: 32 << 20 = 33554432 bytes pass and 33554433 are refused.
    const char* want;
  } cases[] = {
      {"exactly 32 MiB", size_t{32} << 20, ""},
      {"one byte more", (size_t{32} << 20) + 1, "接收批次超过 32 MiB"},
      {"small", 10, ""},
  };
  int64_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The flow's own source_type and quorvane_flow must replace the values passed here, while
    // peer, which the flow does not set, is kept.
    base::Error err = a.Raw(base::Context(), std::string(c.size, 'x'),
                            {{"source_type", "spoofed"},
                             {"quorvane_flow", "other"},
                             {"peer", "127.0.0.1"}});
    EXPECT_EQ(err.message(), c.want);
    if (err.ok()) ++stored;
    EXPECT_EQ(store_->FlowStats("f1")->received, stored);
  }
  // Once before the adapter ran, then once per batch that reached the store.
  EXPECT_EQ(admitted_, (std::vector<std::string>{"f1", "f1", "f1"}));

  model::Item item;
  ASSERT_TRUE(store_->Next("f1", &item).ok());
  auto batch = model::UnmarshalJson<model::Batch>(item.payload);
  ASSERT_TRUE(batch.ok());
  EXPECT_EQ(batch->format, "json");
  EXPECT_EQ(batch->tags, (std::map<std::string, std::string>{
                             {"peer", "127.0.0.1"},
                             {"quorvane_flow", "f1"},
                             {"source_type", "http_client"}}));
  EXPECT_EQ(batch->received_at,
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                clock_.WallNow().time_since_epoch())
                .count());
  EXPECT_EQ(batch->data->size(), size_t{32} << 20);
  // An accepted batch marks the flow running.
  EXPECT_EQ(StateOf("f1").status, "running");
}

// A batch can be refused by the worker's admission or by the end of the runner's context. Both
// must leave the received counter alone, and the second must not even ask for admission.
TEST_F(ManagerTest, EmitRefusalsStoreNothing) {
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  Adapter& a = *run_.Next().adapter;

  // The worker's admission, asked by the store under its lock.
  refuse_ = base::Error::New("flow not admitted");
  EXPECT_EQ(a.Raw(base::Context(), "{}").message(), "flow not admitted");
  refuse_ = base::Error();
  // A protobuf batch keeps its category.
  model::Batch b;
  b.format = "protobuf";
  b.category = "metric";
  b.data = "x";
  b.received_at = 7;
  EXPECT_TRUE(a.emit(base::Context(), b).ok());
  EXPECT_EQ(store_->FlowStats("f1")->received, 1);

  // Once the runner's context has ended the guard refuses on its own,
  // whatever the worker says.
  std::shared_ptr<const DoneSignal> done = manager_->Cancel("f1");
  done->Wait();
  const size_t asked = admitted_.size();
  // The context passed in is live, so ErrCanceled can only come from the runner's own.
  base::Error err = a.Raw(base::Context(), "{}");
  EXPECT_TRUE(err.Is(base::ErrCanceled)) << err.message();
  EXPECT_EQ(admitted_.size(), asked);
  EXPECT_EQ(store_->FlowStats("f1")->received, 1);

  model::Item item;
  ASSERT_TRUE(store_->Next("f1", &item).ok());
  auto stored = model::UnmarshalJson<model::Batch>(item.payload);
  EXPECT_EQ(stored->category, "metric");
  EXPECT_EQ(stored->received_at, 7);
}

// A push kind has no adapter to run: its runner reports running and waits for its context.
// OpenTelemetry with a gRPC address does call run.
TEST_F(ManagerTest, PushKindsRunWithoutAdapter) {
  model::Flow push = Installed("splunk_hec", R"({"token":"t"})", "push");
  ASSERT_TRUE(manager_->Start(push).ok());
  // The runner sets "running" before it waits; Stop orders after it.
  std::shared_ptr<const DoneSignal> done = manager_->Cancel("push");
  done->Wait();
  EXPECT_EQ(StateOf("push").status, "running");
  EXPECT_EQ(run_.Pending(), 0u);
  std::optional<base::Context> ctx = manager_->Context("push");
  ASSERT_TRUE(ctx.has_value());
  // Cancel ends the context but keeps the entry; Stop then removes it, and Context answers
  // nothing.
  EXPECT_TRUE(ctx->Done());
  manager_->Stop("push");
  EXPECT_EQ(StateOf("push").status, "stopped");
  EXPECT_FALSE(manager_->Context("push").has_value());

  // The OTLP kind with a gRPC address runs its receiver.
  model::Flow otel = Installed(
      "opentelemetry", R"({"token":"t","grpc_address":"127.0.0.1:0"})", "otel");
  ASSERT_TRUE(manager_->Start(otel).ok());
  FakeRun::Call call = run_.Next();
  EXPECT_EQ(call.adapter->flow.id, "otel");
  EXPECT_EQ(StateOf("otel").status, "connecting");
  // The push flow never asked for admission. Reading the list is ordered by Next, because the
  // runner asks before it calls run.
  EXPECT_TRUE(admitted_ == std::vector<std::string>{"otel"});
}

// A run that ends by itself, with an error or without one, leads to the error state and a new run
// five seconds later.
TEST_F(ManagerTest, FailingAdapterRetriesAfterFiveSeconds) {
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  run_.Next();
  EXPECT_EQ(StateOf("f1").status, "connecting");

  struct Case {
    const char* label;
    base::Error result;
    // The runner's error text must not reach the state: the fixed kSourceFailed stands in for it,
    // and a return without error leaves the text empty. since depends on the clock and is filled
    // in by the loop.
    State want;
  } cases[] = {
      {"error", base::Error::New("dial tcp 10.1.2.3:443: password=hunter2"),
       State{"error", std::string(kSourceFailed), 0}},
      {"nil return", base::Error(), State{"error", "", 0}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const int64_t failed_at = NowMs();
    run_.Return(c.result);
    // Advancing before the runner sleeps would start its five seconds from the later time, and the
    // Next below would wait forever.
    clock_.WaitForSleepers(1);
    c.want.since = failed_at;
    EXPECT_EQ(StateOf("f1"), c.want);
    // Not before five seconds.
    clock_.Advance(seconds(4));
    EXPECT_EQ(StateOf("f1"), c.want);
    EXPECT_EQ(run_.Pending(), 0u);
    clock_.Advance(seconds(1));
    run_.Next();
    EXPECT_EQ(StateOf("f1"), (State{"connecting", "", NowMs()}));
  }
  // The last retry is still blocked in FakeRun; cancellation wakes it, so Stop does not need a
  // Return.
  manager_->Stop("f1");
  EXPECT_EQ(StateOf("f1"), (State{"stopped", "", NowMs()}));
}

// since tells when a state began, so setting an equal state again must not move it. No runner is
// involved, and the flow need not be installed.
TEST_F(ManagerTest, SameStateKeepsSince) {
  ManagerTestPeer::SetState(*manager_, "f", "error", true);
  const State first = StateOf("f");
  clock_.Advance(seconds(3));
  ManagerTestPeer::SetState(*manager_, "f", "error", true);
  EXPECT_EQ(StateOf("f"), first);
  // Another error text is another state.
  ManagerTestPeer::SetState(*manager_, "f", "error", false);
  // With failed false the text is empty, which differs from the state before, so since moves to
  // now, three seconds later.
  EXPECT_EQ(StateOf("f"), (State{"error", "", NowMs()}));
}

// A refusal at the start is not returned by Start. The runner ends without calling run, and its
// entry stays until Stop.
TEST_F(ManagerTest, GuardRefusalEndsTheRunner) {
  refuse_ = base::Error::New("not assigned");
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  std::shared_ptr<const DoneSignal> done = manager_->Cancel("f1");
  done->Wait();
  EXPECT_EQ(StateOf("f1").status, "connecting");
  EXPECT_EQ(run_.Pending(), 0u);
  EXPECT_TRUE(manager_->Context("f1").has_value());
  manager_->Stop("f1");
  EXPECT_FALSE(manager_->Context("f1").has_value());
}

TEST_F(ManagerTest, StartReplacesStopCancelAndClose) {
  // Validation fails before anything changes.
  model::Flow bad = Installed("http_client", R"({"url":"ftp://h"})");
  EXPECT_EQ(manager_->Start(bad).message(),
            "目标须为不含凭证或片段的 HTTP(S) URL");
  EXPECT_TRUE(manager_->States().empty());

  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  FakeRun::Call first = run_.Next();
  // The id and revision stay the same, yet Start must still replace the runner and hand it the new
  // flow.
  flow.name = "renamed";
  ASSERT_TRUE(manager_->Start(flow).ok());
  // The old runner ended before the new one ran.
  EXPECT_TRUE(first.ctx.Done());
  FakeRun::Call second = run_.Next();
  EXPECT_EQ(second.adapter->flow.name, "renamed");
  EXPECT_FALSE(second.ctx.Done());

  // A flow that never ran still gets a state.
  manager_->Stop("never");
  EXPECT_EQ(StateOf("never").status, "stopped");
  // No entry: the signal is already closed.
  EXPECT_TRUE(manager_->Cancel("never")->closed());

  manager_->Close();
  EXPECT_TRUE(second.ctx.Done());
  EXPECT_EQ(StateOf("f1").status, "stopped");
  EXPECT_FALSE(manager_->Context("f1").has_value());
}

// --- Live sampling ---

class SampleTest : public ManagerTest {
 protected:
  // Runs Sample on its own thread.
  struct Waiter {
    // Joined in the destructor because a test can return early from a failed ASSERT, and
    // destroying a joinable std::thread terminates the program.
    std::thread thread;
    base::Result<model::Batch> result = base::Error::New("not run");
    ~Waiter() {
      if (thread.joinable()) thread.join();
    }
  };
  std::unique_ptr<Waiter> StartSample(const base::Context& ctx, std::string id,
                                      const model::Source& source) {
    auto w = std::make_unique<Waiter>();
    Waiter* raw = w.get();
    // The arguments are captured by copy, and raw points to the heap object, whose address
    // survives moving the unique_ptr into a vector. The result may be read only after a join.
    w->thread = std::thread([this, raw, ctx, id, source] {
      raw->result = manager_->Sample(ctx, id, source);
    });
    return w;
  }
};

TEST_F(SampleTest, NextStoredBatch) {
  model::Flow flow = Installed(
      "http_client", R"({"url":"http://127.0.0.1:1/","format":"json"})");
  ASSERT_TRUE(manager_->Start(flow).ok());
  Adapter& a = *run_.Next().adapter;

  // Nobody waits: nothing is copied.
  ASSERT_TRUE(a.Raw(base::Context(), "[1]").ok());

  struct Case {
    const char* label;
    size_t size;
    bool data_kept;
  } cases[] = {
      {"1 MiB kept", size_t{1} << 20, true},
      {"2 MiB left out", size_t{2} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The same source with its keys in another order.
    model::Source same{
        "http_client",
        Config(R"({"format":"json","url":"http://127.0.0.1:1/"})")};
    auto w = StartSample(base::Context(), "f1", same);
    // Emitting before the sampler is registered would store the batch without handing it over, and
    // the join below would never return.
    ManagerTestPeer::WaitForSamplers(*manager_, 1);
    model::Batch b;
    b.format = "json";
    b.data = std::string(c.size, 'x');
    // Both cursor fields are set so that the empty checks below prove they are cleared in the
    // sample.
    b.cursor_key = "http:abc";
    b.next_cursor = "https://h/?page=2";
    ASSERT_TRUE(a.emit(base::Context(), b).ok());
    w->thread.join();
    ASSERT_TRUE(w->result.ok()) << w->result.error().message();
    EXPECT_EQ(w->result->format, "json");
    EXPECT_EQ(w->result->data.has_value(), c.data_kept);
    if (c.data_kept) {
      EXPECT_EQ(w->result->data->size(), c.size);
    }
    EXPECT_EQ(w->result->tags.at("quorvane_flow"), "f1");
    EXPECT_EQ(w->result->tags.at("source_type"), "http_client");
    EXPECT_NE(w->result->received_at, 0);
    EXPECT_TRUE(w->result->cursor_key.empty());
    EXPECT_TRUE(w->result->next_cursor.empty());
  }
}

TEST_F(SampleTest, Refusals) {
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  run_.Next();

  model::Source other{"http_client",
                      Config(R"({"url":"http://127.0.0.1:2/"})")};
  EXPECT_EQ(manager_->Sample(base::Context(), "f1", other).error().message(),
            "运行来源与诊断配置不同，请先发布配置");
  EXPECT_EQ(
      manager_->Sample(base::Context(), "none", flow.source).error().message(),
      "来源尚未运行");

  // One sampler per flow, four flows at once.
  std::vector<std::unique_ptr<Waiter>> waiters;
  std::vector<model::Flow> flows;
  for (int i = 1; i <= 4; ++i) {
    std::string id = "s" + std::to_string(i);
    model::Flow f = TestFlow("http_client", kPoller, id);
    ASSERT_TRUE(manager_->Start(f).ok());
    run_.Next();
    waiters.push_back(StartSample(base::Context(), id, f.source));
    flows.push_back(f);
  }
  // The refusals below depend on all four being registered: s1 already has a sampler, and f1 has
  // none of its own but would be the fifth.
  ManagerTestPeer::WaitForSamplers(*manager_, 4);
  EXPECT_EQ(manager_->Sample(base::Context(), "s1", flows[0].source)
                .error()
                .message(),
            "已有试采样请求，请稍后重试");
  EXPECT_EQ(
      manager_->Sample(base::Context(), "f1", flow.source).error().message(),
      "已有试采样请求，请稍后重试");

  // Stopping the flow ends its sampler; the others end with the manager.
  manager_->Stop("s1");
  waiters[0]->thread.join();
  EXPECT_EQ(waiters[0]->result.error().message(), "运行来源已停止或配置已切换");
  // A slot is free again, and a cancelled (not stopped) flow is not running.
  manager_->Cancel("s2")->Wait();
  waiters[1]->thread.join();
  EXPECT_EQ(waiters[1]->result.error().message(), "运行来源已停止或配置已切换");
  // s2 still has an entry, but its context has ended, and that is enough for Sample to refuse.
  EXPECT_EQ(manager_->Sample(base::Context(), "s2", flows[1].source)
                .error()
                .message(),
            "来源尚未运行");
  manager_->Close();
  for (auto& w : waiters) {
    if (w->thread.joinable()) w->thread.join();
    EXPECT_FALSE(w->result.ok());
  }
}

TEST_F(SampleTest, CallerContextEnds) {
  model::Flow flow = Installed("http_client", kPoller);
  ASSERT_TRUE(manager_->Start(flow).ok());
  run_.Next();
  // The timeout runs on the fake clock, so it expires exactly when the test advances ten seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(10), clock_);
  auto w = StartSample(ctx, "f1", flow.source);
  ManagerTestPeer::WaitForSamplers(*manager_, 1);
  clock_.Advance(seconds(10));
  w->thread.join();
  EXPECT_TRUE(w->result.error().Is(base::ErrDeadlineExceeded))
      << w->result.error().message();
  // The sampler is gone: another may wait.
  auto again = StartSample(base::Context(), "f1", flow.source);
  // Had the first sampler stayed registered, the second would be refused as busy, and the message
  // checked at the end would differ.
  ManagerTestPeer::WaitForSamplers(*manager_, 1);
  manager_->Stop("f1");
  again->thread.join();
  EXPECT_EQ(again->result.error().message(), "运行来源已停止或配置已切换");
}

// A paged walk keeps its position only in the store, committed with each
// page: a poller that stops after any page (here: one page a poll, a fresh
// client each time, as after a restart) goes on after the last stored one,
// and a finished walk makes no request at all.
TEST_F(ManagerTest, PagedWalkResumesAfterTheLastStoredPage) {
  transport::testutil::HttpTestServer api(
      [](const transport::testutil::ReceivedRequest& r) {
        // Page 3 holds one item against a page_size of 2, and a short page ends the walk.
        const bool last = r.target.ends_with("page=3");
        return transport::testutil::CannedResponse{
            200, {}, last ? R"([{"n":5}])" : R"([{"n":1},{"n":2}])"};
      });
  model::Flow flow = Installed(
      "http_client", R"({"url":")" + api.url() +
                         R"(/items","pagination":"page","page_size":2,)"
                         R"("max_pages":1})");
  ASSERT_TRUE(manager_->Start(flow).ok());
  // The runner stays parked in FakeRun, so the test alone drives the pages through its adapter.
  Adapter& a = *run_.Next().adapter;
  Platform platform;
  platform.http_client = &NewPollClient;
  a.platform = &platform;
  // Four polls of one page each for three pages: the fourth finds the walk done and must send
  // nothing.
  for (int poll = 0; poll < 4; ++poll) {
    auto client = a.Client();
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(FetchPages(a, base::Context(), **client).ok());
  }
  std::vector<std::string> targets;
  for (const auto& r : api.requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/items?limit=2&page=1",
                                               "/items?limit=2&page=2",
                                               "/items?limit=2&page=3"}));
  EXPECT_EQ(*store_->Checkpoint("f1", CursorKey(flow)),
            R"({"url":")" + api.url() +
                R"(/items?limit=2\u0026page=3","done":true})");
}

}  // namespace
}  // namespace quorvane::source
