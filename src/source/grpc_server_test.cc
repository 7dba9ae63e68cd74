// The gRPC receiver and the OTLP services of the `opentelemetry` kind,
// with a real client on loopback.

#include "src/source/grpc_server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "src/base/context.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/source/adapter.h"
#include "src/source/otel_grpc.h"
#include "src/source/source_test_util.h"
#include "src/store/errors.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/transport/socket.h"

namespace quorvane::source {
namespace {

namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;
namespace trace_v1 = ::opentelemetry::proto::collector::trace::v1;

// Covers the comparison without a server. In the "prefix alone" case the token is itself the seven
// characters "Bearer ", so stripping leaves an empty value that does not equal it.
TEST(GrpcTokenTest, Values) {
  struct Case {
    const char* label;
    std::string token;
    std::vector<std::string_view> values;
    bool ok;
  } cases[] = {
      {"bare", "s3cret", {"s3cret"}, true},
      {"bearer", "s3cret", {"Bearer s3cret"}, true},
      {"lower-case prefix", "s3cret", {"bearer s3cret"}, false},
      {"two values", "s3cret", {"s3cret", "s3cret"}, false},
      {"none", "s3cret", {}, false},
      {"wrong", "s3cret", {"s3crex"}, false},
      {"prefix alone", "Bearer ", {"Bearer "}, false},
      {"no token, no metadata", "", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(TokenAccepted(c.token, c.values), c.ok);
  }
}

TEST(GrpcAcceptErrorTest, Statuses) {
  EXPECT_TRUE(AcceptError(base::Error()).ok());
  grpc::Status full = AcceptError(store::ErrQueueFull);
  EXPECT_EQ(full.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(full.error_message(), "持久队列已满");
  // The last error wraps the queue-full sentinel and still expects UNAVAILABLE, which pins the
  // identity comparison: only the bare sentinel reports RESOURCE_EXHAUSTED.
  for (base::Error err : {base::Error::New("disk"), base::Error(base::ErrCanceled),
                          base::Error::Wrap("x", store::ErrQueueFull)}) {
    SCOPED_TRACE(err.message());
    grpc::Status s = AcceptError(err);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(s.error_message(), "数据未持久化，请重试");
  }
}

// An OTLP flow's receiver on a free loopback port, run as its runner
// would, with the emitted batches kept.
class OtelGrpcTest : public ::testing::Test {
 protected:
  // Returns once the server listens and the channel exists, so a test can call Logs straight away.
  // Fatal assertions in here leave only this function, not the calling test.
  void Start(std::string token = "s3cret") {
    port_ = testing::FreePort();
    // The token is spliced into the JSON unescaped, so it must not contain quotes or backslashes.
    adapter_.flow = TestFlow(
        "opentelemetry",
        R"({"token":")" + token + R"(","grpc_address":"127.0.0.1:)" +
            std::to_string(port_) + "\"}");
    adapter_.emit = [this](const base::Context& ctx, model::Batch b) {
      std::unique_lock lock(mu_);
      if (block_) {
        // The lock is released before the long wait; otherwise Stored and any other emit would
        // hang on mu_ for as long as this call is blocked.
        lock.unlock();
        blocked_.store(true);
        ctx.Wait(std::chrono::minutes(5));
        return ctx.Err();
      }
      // A failing emit keeps nothing, so Stored counts only batches whose callers were told OK.
      if (!fail_.ok()) return fail_;
      batches_.push_back(std::move(b));
      return base::Error();
    };
    adapter_.ready = [this] { ready_.store(true); };
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    // The context is captured by copy because Start returns while the runner is still using it.
    // The thread writes result_, so a test may read it only after joining runner_.
    runner_ = std::thread([this, ctx = ctx] { result_ = OtelGRPC(adapter_, ctx); });
    ASSERT_TRUE(testing::PollUntil([&] { return ready_.load(); }));
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // FlowEndStopsAtOnceWithCallsInFlight joins the runner itself, and a second join would throw.
    // A test that failed before the thread started is skipped here too.
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
  }

  grpc::Status Logs(const logs_v1::ExportLogsServiceRequest& req,
                    std::vector<std::string> auth = {"Bearer s3cret"}) {
    grpc::ClientContext call;
    // Each element becomes a separate metadata entry, so two tokens arrive as two values and an
    // empty vector sends no authorization at all.
    for (const std::string& a : auth) call.AddMetadata("authorization", a);
    // Bounds a call the server never answers, so a test fails after a minute instead of hanging.
    call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(60));
    logs_v1::ExportLogsServiceResponse resp;
    return logs_v1::LogsService::NewStub(channel_)->Export(&call, req, &resp);
  }

  size_t Stored() {
    std::lock_guard lock(mu_);
    return batches_.size();
  }

  int port_ = 0;
  Adapter adapter_;
  // Guards batches_, fail_ and block_, which the emit step uses on server threads while the test
  // thread sets or reads them.
  std::mutex mu_;
  std::vector<model::Batch> batches_;
  base::Error fail_;
  bool block_ = false;
  // Set by the emit step once it is about to wait, which tells a test that its call is really in
  // flight.
  std::atomic<bool> blocked_{false};
  std::atomic<bool> ready_{false};
  base::CancelFunc cancel_;
  std::thread runner_;
  base::Error result_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The smallest export that yields a point: one resource, one scope and one record with a string
// body.
logs_v1::ExportLogsServiceRequest OneLog(std::string body = "hello") {
  logs_v1::ExportLogsServiceRequest req;
  req.add_resource_logs()
      ->add_scope_logs()
      ->add_log_records()
      ->mutable_body()
      ->set_string_value(std::move(body));
  return req;
}

TEST_F(OtelGrpcTest, TokenChecksOpenEveryCall) {
  Start();
  struct Case {
    const char* label;
    std::vector<std::string> auth;
    bool ok;
  } cases[] = {
      {"bare", {"s3cret"}, true},
      {"bearer", {"Bearer s3cret"}, true},
      {"lower-case prefix", {"bearer s3cret"}, false},
      {"two values", {"s3cret", "s3cret"}, false},
      {"none", {}, false},
  };
  size_t stored = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    grpc::Status s = Logs(OneLog(), c.auth);
    if (c.ok) {
      EXPECT_TRUE(s.ok()) << s.error_message();
      ++stored;
    } else {
      EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(s.error_message(), "凭证无效");
    }
    // Checked after refused calls as well: the count goes 1, 2 and then stays at 2, so a request
    // without a valid token never reaches the store.
    EXPECT_EQ(Stored(), stored);
  }
}

// The body is 5 << 20 = 5242880 bytes, between grpc++'s default limit of 4194304 and the
// receiver's 32 << 20 = 33554432.
TEST_F(OtelGrpcTest, StoresRequestsPastFourMebibytes) {
  Start();
  // Past grpc++'s default receive limit, within the receiver's.
  grpc::Status s = Logs(OneLog(std::string(5 << 20, 'x')));
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(Stored(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(batches_[0].category, "logging");
  std::vector<point::Point> pts;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  // The stored batch is decoded again because the number of points shows how the body was split:
  // 5242880 / 32768 = 160 with no remainder.
  ASSERT_TRUE(dec->Decode(batches_[0].data.value_or(""), &pts).ok());
  // 5 MiB in chunks of 32768 characters.
  EXPECT_EQ(pts.size(), 160u);
}

TEST_F(OtelGrpcTest, StoreFailuresAndEmptyExports) {
  Start();
  {
    // The server is already running, so the failure is switched under the lock that the emit step
    // takes.
    std::lock_guard lock(mu_);
    fail_ = store::ErrQueueFull;
  }
  grpc::Status s = Logs(OneLog());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(s.error_message(), "持久队列已满");
  {
    std::lock_guard lock(mu_);
    fail_ = base::Error::New("journal closed");
  }
  s = Logs(OneLog());
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(s.error_message(), "数据未持久化，请重试");
  // An export with no points answers success without emitting.
  EXPECT_TRUE(Logs(logs_v1::ExportLogsServiceRequest()).ok());
  {
    // The empty export above succeeded while fail_ was still set, which shows that it never
    // reached the emit step. Clearing it lets the next log through as the only batch stored.
    std::lock_guard lock(mu_);
    fail_ = base::Error();
  }
  EXPECT_TRUE(Logs(OneLog()).ok());
  EXPECT_EQ(Stored(), 1u);
}

// Both resources travel in one request, so a single reply covers them and the emit step must run
// once, not once per resource.
TEST_F(OtelGrpcTest, TracesOfTwoResourcesAreOneBatch) {
  Start("");
  trace_v1::ExportTraceServiceRequest req;
  for (const char* name : {"a", "b"}) {
    req.add_resource_spans()->add_scope_spans()->add_spans()->set_name(name);
  }
  grpc::ClientContext call;
  trace_v1::ExportTraceServiceResponse resp;
  // No token configured: no metadata needed.
  ASSERT_TRUE(
      trace_v1::TraceService::NewStub(channel_)->Export(&call, req, &resp).ok());
  ASSERT_EQ(Stored(), 1u);
  std::lock_guard lock(mu_);
  EXPECT_EQ(batches_[0].category, "tracing");
}

TEST_F(OtelGrpcTest, FlowEndStopsAtOnceWithCallsInFlight) {
  Start();
  {
    std::lock_guard lock(mu_);
    block_ = true;
  }
  grpc::Status in_flight;
  std::thread client([&] { in_flight = Logs(OneLog()); });
  // Without this wait the context could end before the request reached the emit step, and the test
  // would pass without a call in flight.
  ASSERT_TRUE(testing::PollUntil([&] { return blocked_.load(); }));
  // The emit step would wait five minutes by itself, so the join below returns promptly only if
  // ending the flow also ends the call's context.
  cancel_();
  runner_.join();
  // The client thread writes in_flight, so it must be joined before the status is read.
  client.join();
  EXPECT_TRUE(result_.ok()) << result_.message();
  EXPECT_FALSE(in_flight.ok());
  // The listener is closed.
  EXPECT_TRUE(transport::Socket::Bind("127.0.0.1:" + std::to_string(port_),
                                      /*udp=*/false)
                  .ok());
}

// Port 0 lets the system choose a free port, and the socket in `taken` holds it until the test
// ends, so the receiver's own bind has to fail.
TEST(OtelGrpcBindTest, AddressInUseIsAnError) {
  base::Result<std::unique_ptr<transport::Socket>> taken =
      transport::Socket::Bind("127.0.0.1:0", /*udp=*/false);
  ASSERT_TRUE(taken.ok());
  Adapter a;
  a.flow = TestFlow("opentelemetry",
                    R"({"token":"t","grpc_address":"127.0.0.1:)" +
                        std::to_string((*taken)->Port()) + "\"}");
  bool ready = false;
  a.ready = [&] { ready = true; };
  // Runs on the test's own thread with a context that never ends, so it returns only because the
  // start fails. The flag then shows that ready was not called for a server that never listened.
  base::Error err = OtelGRPC(a, base::Context::Background());
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(ready);
}

}  // namespace
}  // namespace quorvane::source
