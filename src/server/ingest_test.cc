/*
 * Drives the ingest HTTP endpoint end to end, with a listener on a loopback port, a store in a
 * temporary directory and a fake worker that the tests steer. A push has to get a slot, be
 * admitted, show its token and obtain a lease before it is decoded and journaled, and the tests
 * check the answer at the exits along that path. AddFlow comes before a push that should get in,
 * because it both installs the flow in the store and registers it with the worker. What was stored
 * is read back from the store's queue, not inferred from the answer.
 */
#include "src/server/ingest.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/http/listener.h"
#include "src/model/batch_limits.h"
#include "src/model/json.h"
#include "src/point/decode.h"
#include "src/point/encode.h"
#include "src/point/encoding.h"
#include "src/point/kvs.h"
#include "src/point/new_point.h"
#include "src/point/option.h"
#include "src/store/store.h"
#include "src/testing/fault_env.h"
#include "src/testing/http_client.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/temp_dir.h"
#include "src/transport/gzip.h"

namespace quorvane::server {
namespace {

using testing::HttpRequest;
using testing::HttpResponse;

// The worker as the listener sees it: the flows it runs, each with a
// source context the test can end, and refusals the test sets.
class FakeWorker final : public IngestWorker {
 public:
  // Registers a flow, or replaces the one with the same id, and gives it a fresh source context
  // that later leases carry.
  void Run(const model::Flow& f) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    Entry& e = flows_[f.id];
    e.flow = f;
    std::tie(e.ctx, e.cancel) = base::WithCancel(base::Context());
  }
  // Ends the source context of a flow given to Run; at() throws for an unknown id. The cancel
  // function is copied out and called after mu_ is released, so work that wakes on the
  // cancellation can take mu_ itself, as a lease's release does.
  void StopSource(const std::string& id) QV_EXCLUDES(mu_) {
    base::CancelFunc cancel;
    {
      base::MutexLock l(&mu_);
      cancel = flows_.at(id).cancel;
    }
    cancel();
  }
  // While the text is non-empty, Flow() fails with it for every id.
  void RefuseFlow(std::string text) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    flow_refusal_ = std::move(text);
  }
  // While on, BeginHTTP refuses every lease, whatever the revision.
  void RefuseLease(bool on) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    lease_refused_ = on;
  }
  void SetReady(bool on) QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    ready_ = on;
  }
  // Leases begun and not yet released. Tests poll it to learn that a request is past the checks
  // and into its body.
  int inflight() QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return inflight_;
  }

  bool Ready() override QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return ready_;
  }
  // Admits only ids given to Run. Flow() and BeginHTTP look ids up with at(), which throws on an
  // unknown one, so they rely on this check coming first.
  base::Error Admit(std::string_view id) override QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (flows_.count(std::string(id)) == 0) {
      return base::Error::New("Worker 未接受该任务的新输入");
    }
    return base::Error();
  }
  base::Result<model::Flow> Flow(std::string_view id) override
      QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    if (!flow_refusal_.empty()) return base::Error::New(flow_refusal_);
    return flows_.at(std::string(id)).flow;
  }
  // Grants a lease only for the revision the flow holds now: once Run has replaced revision 1 with
  // 2, a request still carrying 1 is refused.
  base::Result<HttpLease> BeginHTTP(std::string_view id,
                                    int64_t version) override QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    const Entry& e = flows_.at(std::string(id));
    if (lease_refused_ || e.flow.revision != version) {
      return base::Error::New("接入配置已切换或任务已停止");
    }
    ++inflight_;
    // The release callback captures this and takes mu_, so it must run while the worker is alive
    // and not from code that already holds mu_.
    return HttpLease{e.ctx, [this] {
                       base::MutexLock l(&mu_);
                       --inflight_;
                     }};
  }
  // Ignored, since the tests read accepted batches from the store.
  void Accepted(std::string_view, const model::Batch&) override {}

 private:
  // ctx and cancel come from the same WithCancel call, so cancel ends the context that this
  // entry's leases were given.
  struct Entry {
    model::Flow flow;
    base::Context ctx;
    base::CancelFunc cancel;
  };
  base::Mutex mu_;
  std::map<std::string, Entry> flows_ QV_GUARDED_BY(mu_);
  std::string flow_refusal_ QV_GUARDED_BY(mu_);
  bool lease_refused_ QV_GUARDED_BY(mu_) = false;
  bool ready_ QV_GUARDED_BY(mu_) = false;
  int inflight_ QV_GUARDED_BY(mu_) = 0;
};

// Compresses the output again on each pass, so times = 2 gives gzip within gzip.
std::string Gz(const std::string& s, int times = 1) {
  std::string out = s;
  for (int i = 0; i < times; ++i) out = *transport::Gzip(out);
  return out;
}

// Allocates the worst-case size first so that compression cannot run out of room, then trims the
// string to the byte count returned.
std::string Zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(
      ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 1));
  return out;
}

// One "cpu" point with value 1 and timestamp 42. Encode returns a list of payloads, and the single
// point is in the first.
std::string PointProtobuf() {
  point::KVs kvs;
  point::Add(kvs, "value", point::Value(int64_t{1}));
  std::vector<point::Point> pts = {
      point::NewPoint("cpu", std::move(kvs), {point::WithTimestamp(42)})};
  point::EncoderLease enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  return (*enc->Encode(pts))[0];
}

// Members are destroyed in reverse order of declaration: the client and listener go before
// ingest_, ingest_ goes before the worker_ and store_ it points to, and env_ outlives the store
// opened on it. Keep that order when adding members.
class IngestTest : public ::testing::Test {
 protected:
  // Builds the chain from the store up, each part taking a pointer or handler from the one before.
  // A failed ASSERT returns early and leaves the later pointers null.
  void SetUp() override {
    store::Options store_opts;
    store_opts.env = &env_;
    auto st = store::Store::Open(dir_.path(), int64_t{1} << 30, store_opts);
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
    IngestOptions ingest_opts{&worker_, store_.get()};
    // Read once, here, so a derived fixture has to set decode_budget_ in its constructor; the test
    // body is too late.
    ingest_opts.decode_budget_bytes = decode_budget_;
    ingest_ = std::make_unique<Ingest>(ingest_opts);
    http::ListenerOptions opts;
    // Port 0 lets the system pick a free port, and listener_->address() then reports the one
    // bound.
    opts.address = "127.0.0.1:0";
    opts.handler = ingest_->Handler();
    ConfigureIngestListener(opts);
    auto l = http::Listener::Start(io_, std::move(opts));
    ASSERT_TRUE(l.ok()) << l.error().message();
    listener_ = std::move(*l);
    client_ =
        std::make_unique<testing::HttpClient>("http://" + listener_->address());
  }
  void TearDown() override {
    // The listener stops before the store its requests write to is closed. The null checks cover a
    // SetUp that returned early.
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
    if (store_) (void)store_->Close();
  }

  // Installs a version of a flow of `kind` and lets the worker run it.
  model::Flow AddFlow(const std::string& id, const std::string& kind,
                      const std::string& config = R"({"token":"tok"})",
                      int64_t queue_bytes = int64_t{1} << 24) {
    model::Flow f;
    f.id = id;
    f.name = id;
    f.source.type = kind;
    f.source.config = *base::json::Parse(config);
    f.queue_bytes = queue_bytes;
    f.enabled = true;
    // Revisions count up across all flows of a test, so the second flow added gets 2. The same
    // number goes to Install and, through Run, into BeginHTTP's comparison.
    f.revision = ++versions_;
    model::Version v;
    v.flow = f;
    // Installed before Run, so once Admit lets the id through, the store already has the flow.
    base::Error err = store_->Install(f.revision, v, true);
    EXPECT_TRUE(err.ok()) << err.message();
    worker_.Run(f);
    return f;
  }

  // The flow's queued input, if any.
  std::optional<model::Batch> Queued(const std::string& flow) {
    model::Item item;
    // Any failure of Next is taken as nothing queued. A payload that does not parse as a batch
    // fails the test instead.
    if (!store_->Next(flow, &item).ok()) return std::nullopt;
    base::Result<model::Batch> b =
        model::UnmarshalJson<model::Batch>(item.payload);
    EXPECT_TRUE(b.ok());
    return b.ok() ? std::optional<model::Batch>(*b) : std::nullopt;
  }

  // A transport failure is recorded without ending the test; the caller then goes on with a
  // default response.
  HttpResponse Do(HttpRequest req) {
    base::Result<HttpResponse> r = client_->Do(req);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse();
  }

  testing::FaultEnv env_;
  size_t decode_budget_ = 0;  // 0: the default
  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  FakeWorker worker_;
  std::unique_ptr<Ingest> ingest_;
  http::IoPool io_{2};
  std::unique_ptr<http::Listener> listener_;
  std::unique_ptr<testing::HttpClient> client_;
  int64_t versions_ = 0;
};

// Fills every ingest slot with requests stalled in their bodies, checks how one more is turned
// away, then lets the stalled ones finish and checks that a slot is free again.
TEST_F(IngestTest, SeventeenthRequestIsRefusedBeforeAnyCheck) {
  AddFlow("f1", "http_server");
  std::vector<std::unique_ptr<testing::TcpConn>> held;
  // Each request promises 4 bytes and sends 2, so the server has to keep it open for the rest.
  for (int i = 0; i < kIngestSlots; ++i) {
    auto c = testing::TcpConn::Dial(listener_->port());
    ASSERT_TRUE(c.ok());
    // Admitted and authenticated, then stuck in its body.
    ASSERT_TRUE((*c)->Send(
        "POST /ingest/f1 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
        "Connection: close\r\nContent-Length: 4\r\n\r\nab"));
    held.push_back(std::move(*c));
  }
  // Waits up to 5 seconds (500 times 10 ms) until all of them hold a lease. Without this the extra
  // request could overtake them and find a slot free.
  for (int i = 0; i < 500 && worker_.inflight() < kIngestSlots; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(worker_.inflight(), kIngestSlots);

  // A flow nobody runs and no token: still "busy", so nothing was checked.
  HttpResponse busy = Do({"POST", "/ingest/nobody", {}, "x"});
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  // A flow that is not run also gets 503 with Retry-After 1, so the body is what tells the two
  // refusals apart.
  EXPECT_EQ(busy.body, "接入繁忙，请重试\n");
  // Health takes no slot.
  EXPECT_EQ(Do({"GET", "/healthz", {}, ""}).status, 200);

  for (auto& c : held) {
    // Completes the promised 4 bytes. The request asked for Connection: close, so the server ends
    // the connection after the reply.
    ASSERT_TRUE(c->Send("cd"));
    const std::string reply = c->ReadAll();
    EXPECT_EQ(reply.rfind("HTTP/1.1 204", 0), 0u) << reply;
  }
  EXPECT_EQ(worker_.inflight(), 0);
  EXPECT_EQ(
      Do({"POST", "/ingest/f1", {{"Authorization", "Bearer tok"}}, "x"}).status,
      204);
}

// The expected answers pin the order of the checks. The first case has both a flow nobody runs and
// a wrong token, yet expects 503 and not 401, so admission precedes the token. The 400 cases carry
// a valid token, so the flow's kind is judged after it.
TEST_F(IngestTest, RefusalsBeforeTheDecoderStoreNothing) {
  AddFlow("hec", "splunk_hec");
  AddFlow("open", "splunk_hec", R"({"token":""})");
  struct Case {
    const char* label;
    HttpRequest req;
    int status;
    const char* retry_after;
    const char* body;
  } cases[] = {
      {"flow not run, wrong token",
       {"POST", "/ingest/elsewhere", {{"Authorization", "Bearer no"}}, "{}"},
       503,
       "1",
       "Worker 未接受该数据流的新输入\n"},
      {"write path without a flow",
       {"POST", "/v1/write/metric?token=tok", {}, "x"},
       503,
       "1",
       "Worker 未接受该数据流的新输入\n"},
      {"wrong token",
       {"POST", "/ingest/hec", {{"Authorization", "Bearer nope"}}, "{}"},
       401,
       "",
       "接入凭证无效\n"},
      {"prefix in another letter case",
       {"POST", "/ingest/hec", {{"Authorization", "bearer tok"}}, "{}"},
       401,
       "",
       "接入凭证无效\n"},
      {"query token off the write path",
       {"POST", "/ingest/hec?token=tok", {}, "{}"},
       401,
       "",
       "接入凭证无效\n"},
      {"flow without a token",
       {"POST", "/ingest/open", {{"Authorization", "Bearer "}}, "{}"},
       401,
       "",
       "接入凭证无效\n"},
      {"query token on another kind's write path",
       {"POST", "/ingest/hec/v1/write/metric?token=tok", {}, "{}"},
       400,
       "",
       "标准 Point 上报入口仅支持 Fennick Source\n"},
      {"agent route on another kind",
       {"POST",
        "/v1/write/metric?flow=hec",
        {{"X-Amz-Firehose-Access-Key", "tok"}},
        "{}"},
       400,
       "",
       "标准 Point 上报入口仅支持 Fennick Source\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpResponse got = Do(c.req);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.Header("Retry-After"), c.retry_after);
    EXPECT_EQ(got.body, c.body);
    EXPECT_EQ(got.Header("Content-Type"), "text/plain; charset=utf-8");
  }
  // One look after the loop covers every case aimed at this flow, since nothing here takes items
  // off its queue.
  EXPECT_FALSE(Queued("hec").has_value());

  // Both prefixes, in order, leave the token; a header token on the write
  // path goes to the flow's own decoder.
  HttpResponse ok = Do({"POST",
                        "/ingest/hec/v1/write/metric",
                        {{"Authorization", "Bearer Splunk tok"}},
                        R"({"event":"e"})"});
  EXPECT_EQ(ok.status, 200) << ok.body;

  // The worker's state moving under a request is retried, not dropped.
  worker_.RefuseFlow("采集任务租约已过期");
  HttpResponse lease =
      Do({"POST", "/ingest/hec", {{"Authorization", "Bearer tok"}}, "{}"});
  EXPECT_EQ(lease.status, 503);
  EXPECT_EQ(lease.Header("Retry-After"), "1");
  // The worker's own text reaches the sender, with a newline added.
  EXPECT_EQ(lease.body, "采集任务租约已过期\n");
  // Cleared first, or the flow refusal would answer again and the lease would not be reached.
  // BeginHTTP's error text is not passed on; the sender gets a fixed message about syncing.
  worker_.RefuseFlow("");
  worker_.RefuseLease(true);
  HttpResponse sync =
      Do({"POST", "/ingest/hec", {{"Authorization", "Bearer tok"}}, "{}"});
  EXPECT_EQ(sync.status, 503);
  EXPECT_EQ(sync.body, "Worker 配置同步中，请重试\n");
}

// Sends small inputs by different routes, methods and encodings, and checks both the answer and
// the queued batch. HEC events are stored as a JSON array of records. Points are stored as
// protobuf whether they came as line protocol or protobuf, with the last path segment as category.
TEST_F(IngestTest, BatchesAreJournaledBeforeTheAnswer) {
  const std::string hec = R"({"event":"hello","host":"h"})";
  const std::string lp = "cpu,host=a value=1i 42\n";
  // The stored form of the event above: "event" becomes "message" and "host" is kept.
  const std::string hec_records = R"([{"host":"h","message":"hello"}])";
  struct Case {
    const char* label;
    const char* kind;
    HttpRequest req;
    int status;
    const char* reply;
    const char* format;
    const char* category;
    std::string data;  // for records; points are checked by name
  } cases[] = {
      {"hec plain",
       "splunk_hec",
       {"POST", "/ingest/{id}", {{"Authorization", "Splunk tok"}}, hec},
       200,
       "{\"text\":\"Success\",\"code\":0}\n",
       "json",
       "",
       hec_records},
      {"hec gzip",
       "splunk_hec",
       {"POST",
        "/ingest/{id}/services/collector",
        {{"Authorization", "Splunk tok"}, {"Content-Encoding", "gzip"}},
        Gz(hec)},
       200,
       "{\"text\":\"Success\",\"code\":0}\n",
       "json",
       "",
       hec_records},
      {"hec double gzip",
       "splunk_hec",
       {"PUT",
        "/ingest/{id}/x",
        {{"Authorization", "Splunk tok"}, {"Content-Encoding", "gzip"}},
        Gz(hec, 2)},
       200,
       "{\"text\":\"Success\",\"code\":0}\n",
       "json",
       "",
       hec_records},
      {"fennick line protocol, agent route",
       "fennick",
       {"POST", "/v1/write/metric?flow={id}&token=tok", {}, lp},
       204,
       "",
       "protobuf",
       "metric",
       ""},
      {"fennick gzip, flow route",
       "fennick",
       {"POST",
        "/ingest/{id}/v1/write/logging",
        {{"Authorization", "Bearer tok"}, {"Content-Encoding", "gzip"}},
        Gz(lp)},
       204,
       "",
       "protobuf",
       "logging",
       ""},
      {"fennick zstd",
       "fennick",
       {"POST",
        "/v1/write/object?flow={id}",
        {{"Authorization", "Bearer tok"}, {"Content-Encoding", "zstd"}},
        Zstd(lp)},
       204,
       "",
       "protobuf",
       "object",
       ""},
      {"fennick protobuf",
       "fennick",
       {"POST",
        "/v1/write/tracing?flow={id}&token=tok",
        {{"Content-Type", "application/x-protobuf"}},
        PointProtobuf()},
       204,
       "",
       "protobuf",
       "tracing",
       ""},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new flow for each case, so Queued returns this case's batch and not an earlier one.
    const std::string id = "flow" + std::to_string(++n);
    AddFlow(id, c.kind);
    std::string& target = c.req.target;
    // Every target must contain {id}: without it find returns npos and replace throws.
    target.replace(target.find("{id}"), 4, id);
    HttpResponse got = Do(c.req);
    ASSERT_EQ(got.status, c.status) << got.body;
    EXPECT_EQ(got.body, c.reply);
    // Durable by the time the answer arrived.
    std::optional<model::Batch> b = Queued(id);
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->format, c.format);
    EXPECT_EQ(b->category, c.category);
    EXPECT_EQ(b->tags.at("source_type"), c.kind);
    EXPECT_EQ(b->tags.at("quorvane_flow"), id);
    EXPECT_GT(b->received_at, 0);
    if (!c.data.empty()) {
      EXPECT_EQ(b->data.value_or(""), c.data);
    } else {
      // Points are decoded and checked by count and name, not compared byte for byte.
      point::DecoderLease dec = point::GetDecoder(
          {point::WithDecEncoding(point::Encoding::kProtobuf)});
      std::vector<point::Point> pts;
      ASSERT_TRUE(dec->Decode(b->data.value_or(""), &pts).ok());
      ASSERT_EQ(pts.size(), 1u);
      EXPECT_EQ(pts[0].Name(), "cpu");
    }
  }
}

// Both pushes pass the checks on flow and token; one then fails on its own size and the other on
// the room left in the store.
TEST_F(IngestTest, DecoderAndStoreFailures) {
  AddFlow("raw", "http_server");
  AddFlow("small", "http_server", R"({"token":"tok"})", 16);
  // One byte over kIngestBodyBytes, the smallest body that has to be refused.
  const HttpResponse big = Do({"POST",
                               "/ingest/raw",
                               {{"Authorization", "Bearer tok"}},
                               std::string(kIngestBodyBytes + 1, 'a')});
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.body.rfind("接收失败：", 0), 0u) << big.body;
  EXPECT_FALSE(Queued("raw").has_value());

  // 1000 bytes cannot fit this flow's 16-byte queue. The push itself is well formed, so the answer
  // is 503 and not 400.
  const HttpResponse full = Do({"POST",
                                "/ingest/small",
                                {{"Authorization", "Bearer tok"}},
                                std::string(1000, 'a')});
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.Header("Retry-After"), "5");
  EXPECT_EQ(full.body, "持久队列容量不足\n");
  EXPECT_FALSE(Queued("small").has_value());
}

// A request blocked in its body read has to notice that its source ended without another byte
// arriving. Only 11 of the promised 1000000 bytes are sent, so the read cannot complete by itself.
TEST_F(IngestTest, SourceEndCutsTheBodyReadAtOnce) {
  AddFlow("f", "http_server");
  auto c = testing::TcpConn::Dial(listener_->port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Send(
      "POST /ingest/f HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\n"
      "Content-Length: 1000000\r\n\r\nfirst bytes"));
  for (int i = 0; i < 500 && worker_.inflight() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(worker_.inflight(), 1);
  // Taken just before the stop, so the 4-second bound covers the reaction to the cancellation and
  // not the polling above.
  const auto start = std::chrono::steady_clock::now();
  worker_.StopSource("f");
  const std::string reply = (*c)->ReadAll();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(reply.rfind("HTTP/1.1 503", 0), 0u) << reply;
  EXPECT_NE(reply.find("Retry-After: 1"), std::string::npos) << reply;
  EXPECT_NE(reply.find("接收失败："), std::string::npos) << reply;
  // The bytes that did arrive must not be stored as a shortened record.
  EXPECT_FALSE(Queued("f").has_value());
  EXPECT_EQ(worker_.inflight(), 0);
}

// Readiness follows the worker's Ready() at the time of each request. Health does not depend on
// it: the slot test gets 200 while the worker is not ready. Pushes are not held back by it either,
// as the other tests leave it false.
TEST_F(IngestTest, HealthAndReadiness) {
  HttpResponse r = Do({"GET", "/readyz/ingest", {}, ""});
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready\n");
  worker_.SetReady(true);
  r = Do({"GET", "/readyz/ingest", {}, ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ready\"}\n");
  r = Do({"GET", "/healthz", {}, ""});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
}

// A push with more records than one delivery batch takes is stored as
// several batches in one journal record before the answer, so nothing
// acknowledged fails later for its size.
TEST_F(IngestTest, PushPastOneBatchIsStoredWholeBeforeTheAnswer) {
  // Both flows get 256 MiB queues in place of the default 16 MiB, so the queue limit does not
  // decide the outcome.
  AddFlow("hec", "splunk_hec", R"({"token":"tok"})", int64_t{1} << 28);
  AddFlow("fh", "aws_kinesis_firehose", R"({"token":"tok"})",
          int64_t{1} << 28);
  std::string events;
  // The inclusive bound makes kMaxBatchRecords + 1 events, one more than a batch takes. They are
  // joined without a separator.
  for (size_t i = 0; i <= model::kMaxBatchRecords; ++i) {
    events += R"({"event":{"n":)" + std::to_string(i) + "}}";
  }
  HttpResponse r =
      Do({"POST", "/ingest/hec", {{"Authorization", "Splunk tok"}}, events});
  EXPECT_EQ(r.status, 200) << r.body;
  base::Result<model::Stats> stats = store_->FlowStats("hec");
  ASSERT_TRUE(stats.ok());
  // Two batches: a full one, whose size is checked below, and one for the event left over.
  EXPECT_EQ(stats->received, 2);
  std::optional<model::Batch> first = Queued("hec");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(base::json::Parse(*first->data)->size(), model::kMaxBatchRecords);

  std::string records = R"({"requestId":"q","records":[)";
  for (int i = 0; i < 10000; ++i) {
    records += std::string(i == 0 ? "" : ",") + R"({"data":"eyJhIjoxfQ=="})";
  }
  records += "]}";
  r = Do({"POST",
          "/ingest/fh",
          {{"X-Amz-Firehose-Access-Key", "tok"}},
          records});
  EXPECT_EQ(r.status, 200) << r.body;
  stats = store_->FlowStats("fh");
  ASSERT_TRUE(stats.ok());
  // Here the count is one for each record, where the HEC push above counted batches holding many.
  EXPECT_EQ(stats->received, 10000);
}

// What the server cannot take now is 503 with Retry-After, so the sender
// keeps the data; what the sender got wrong stays 4xx.
TEST_F(IngestTest, ServerSideFailuresAreRetryable) {
  AddFlow("f", "http_server");
  AddFlow("lines", "http_server", R"({"token":"tok","format":"text"})");
  // A line of kMaxBatchLineBytes characters is already refused. Sending it again would fail the
  // same way, so it is 400 and not 503.
  const HttpResponse long_line =
      Do({"POST", "/ingest/lines", {{"Authorization", "Bearer tok"}},
          std::string(model::kMaxBatchLineBytes, 'x')});
  EXPECT_EQ(long_line.status, 400);
  EXPECT_EQ(long_line.body, "接收失败：单行记录超过 1 MiB\n");
  EXPECT_FALSE(Queued("lines").has_value());

  // The journal's disk fails: the store stops taking writes.
  env_.FailAlways(testing::FaultOp::kSync);
  // The second pass shows that the failure lasts: a later push gets the same answer as the one
  // that met the failed sync.
  for (int i = 0; i < 2; ++i) {
    const HttpResponse r =
        Do({"POST", "/ingest/f", {{"Authorization", "Bearer tok"}}, "{}"});
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_EQ(r.Header("Retry-After"), "5");
    EXPECT_EQ(r.body.rfind("接收失败：原生日志写入失败：", 0), 0u) << r.body;
  }
  (void)store_->Close();
  // A closed store still has to give a retryable answer. TearDown closes it once more and ignores
  // the result.
  const HttpResponse closed =
      Do({"POST", "/ingest/f", {{"Authorization", "Bearer tok"}}, "{}"});
  EXPECT_EQ(closed.status, 503) << closed.body;
  EXPECT_EQ(closed.Header("Retry-After"), "5");
}

class IngestBudgetTest : public IngestTest {
 protected:
  // 160 MiB for all pushes together, well below what a single full expansion in the test below
  // would take.
  IngestBudgetTest() { decode_budget_ = size_t{160} << 20; }
};

// Small zstd bodies that expand into millions of tiny points: each push is
// refused with a clear error before its points pass what it may hold (in
// proportion to what it sent) or what all pushes may hold together, and
// nothing is stored.
TEST_F(IngestBudgetTest, ExpandingPushesAreRefusedWithinTheBudget) {
  // The 1 GiB queue leaves the decode budget, not the store, to refuse these pushes.
  AddFlow("f", "fennick", R"({"token":"tok"})", int64_t{1} << 30);
  // 16 MiB of lines: 2.4 M points, some 700 MB had they all been built.
  std::string lines;
  // Each line is 7 bytes, so the point count is 16777216 / 7, about 2.4 million.
  lines.reserve(size_t{16} << 20);
  while (lines.size() < (size_t{16} << 20)) lines += "m f=1i\n";
  const std::string body = Zstd(lines);
  // Under 64 KiB for 16 MiB is an expansion of more than 256 times. A larger body would also raise
  // the limit that is proportional to what was sent.
  ASSERT_LT(body.size(), size_t{64} << 10);
  std::vector<HttpResponse> got(4);
  std::vector<std::thread> pushers;
  // Each thread has its own client and writes only its own element of got. The vector was sized
  // beforehand, so the references stay valid, and it is read only after the joins.
  for (HttpResponse& r : got) {
    pushers.emplace_back([&] {
      testing::HttpClient client("http://" + listener_->address());
      base::Result<HttpResponse> res =
          client.Do({"POST",
                     "/v1/write/metric?flow=f&token=tok",
                     {{"Content-Encoding", "zstd"}},
                     body});
      if (res.ok()) r = *res;
    });
  }
  for (std::thread& t : pushers) t.join();
  // Which answer a push gets depends on timing. It is 503 when the pushes together have used up
  // the shared budget, which passes, and 413 when one reaches its own cap, which a retry would
  // reach again.
  for (const HttpResponse& r : got) {
    if (r.status == 503) {
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_NE(r.body.find("解码内存暂时不足，请稍后重试"), std::string::npos)
          << r.body;
      continue;
    }
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_NE(r.body.find("解码后的数据超过本次请求的内存上限"),
              std::string::npos)
        << r.body;
  }
  EXPECT_FALSE(Queued("f").has_value());
  // For the record: the whole test process's peak, senders' bodies and the
  // sanitizer's shadow included.
  rusage usage{};
  // ru_maxrss is in KiB on Linux. The figure is recorded with the test result and not checked.
  getrusage(RUSAGE_SELF, &usage);
  RecordProperty("peak_rss_kib", static_cast<int>(usage.ru_maxrss));

  // An honest push passes.
  const HttpResponse ok = Do({"POST",
                              "/v1/write/metric?flow=f&token=tok",
                              {{"Content-Encoding", "zstd"}},
                              Zstd("cpu usage=1i 42\n")});
  // Sent after the joins, so it does not compete with the large pushes for the budget.
  EXPECT_EQ(ok.status, 204) << ok.body;
}

}  // namespace
}  // namespace quorvane::server
