#include "src/destination/testutil/grpc_peer.h"

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <utility>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "src/base/mutex.h"
#include "src/protocol/vector/service.h"

namespace quorvane::destination::testutil {
namespace {

namespace logs = opentelemetry::proto::collector::logs::v1;
namespace metrics = opentelemetry::proto::collector::metrics::v1;
namespace trace = opentelemetry::proto::collector::trace::v1;

// Copies the file byte for byte, in binary mode so that line ends stay as they are. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// The services are members here and gRPC holds only raw pointers to them, so this object has to
// outlive the running server. It lives on the heap behind a unique_ptr, which keeps those
// addresses and the back pointers stable.
struct GrpcPeer::Impl {
  GrpcPeerOptions options;
  mutable base::Mutex mu;
  std::vector<GrpcPeerCall> calls QV_GUARDED_BY(mu);
  // Kept apart from `calls`, because calls are counted even when recording is off and `calls`
  // stays empty.
  size_t count QV_GUARDED_BY(mu) = 0;
  // 0 means success; another value ends recorded calls with that status code, together with the
  // message and details below.
  int code QV_GUARDED_BY(mu) = 0;
  std::string message QV_GUARDED_BY(mu);
  std::string details QV_GUARDED_BY(mu);
  int64_t rejected QV_GUARDED_BY(mu) = 0;

  // Records the call; the status it must end with, and the rejected count.
  std::pair<grpc::Status, int64_t> Record(
      grpc::ServerContext* ctx, const char* method,
      const google::protobuf::Message& request) {
    // One lock covers the count, the stored call and the choice of answer, so a concurrent Fail or
    // Reject applies to a call wholly or not at all.
    base::MutexLock lock(&mu);
    ++count;
    if (options.record) {
      GrpcPeerCall call{.method = method,
                        .body = request.SerializeAsString(),
                        .metadata = {}};
      // The metadata entries are views into the server context and are not null-terminated, so
      // they are copied with explicit sizes to outlive the call. The multimap keeps repeated keys.
      for (const auto& [k, v] : ctx->client_metadata()) {
        call.metadata.emplace(std::string(k.data(), k.size()),
                              std::string(v.data(), v.size()));
      }
      calls.push_back(std::move(call));
    }
    // A rejected count travels only with success: after Reject(3), an export ends OK with 3, but
    // once Fail(14) is set it ends with status 14 and 0.
    if (code == 0) return {grpc::Status::OK, rejected};
    return {grpc::Status(static_cast<grpc::StatusCode>(code), message, details),
            0};
  }

  struct Logs : logs::LogsService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx,
                        const logs::ExportLogsServiceRequest* req,
                        logs::ExportLogsServiceResponse* resp) override {
      auto [status, rejected] = impl->Record(
          ctx, "/opentelemetry.proto.collector.logs.v1.LogsService/Export",
          *req);
      // mutable_partial_success() would create the field even for 0, so it is touched only when
      // there is something to report; a plain success leaves it unset.
      if (rejected > 0) {
        resp->mutable_partial_success()->set_rejected_log_records(rejected);
      }
      return status;
    }
  } logs_service;
  struct Metrics : metrics::MetricsService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx,
                        const metrics::ExportMetricsServiceRequest* req,
                        metrics::ExportMetricsServiceResponse* resp) override {
      auto [status, rejected] = impl->Record(
          ctx,
          "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export",
          *req);
      if (rejected > 0) {
        resp->mutable_partial_success()->set_rejected_data_points(rejected);
      }
      return status;
    }
  } metrics_service;
  struct Trace : trace::TraceService::Service {
    Impl* impl;
    grpc::Status Export(grpc::ServerContext* ctx,
                        const trace::ExportTraceServiceRequest* req,
                        trace::ExportTraceServiceResponse* resp) override {
      auto [status, rejected] = impl->Record(
          ctx, "/opentelemetry.proto.collector.trace.v1.TraceService/Export",
          *req);
      if (rejected > 0) {
        resp->mutable_partial_success()->set_rejected_spans(rejected);
      }
      return status;
    }
  } trace_service;
  // The push response is left untouched and only the status half of Record's pair is used, so
  // Reject has no effect on this service.
  struct Vector : protocol::vector::UnimplementedVectorServer {
    Impl* impl;
    grpc::Status PushEvents(grpc::ServerContext* ctx,
                            const ::vector::PushEventsRequest* req,
                            ::vector::PushEventsResponse*) override {
      return impl->Record(ctx, "/vector.Vector/PushEvents", *req).first;
    }
    grpc::Status HealthCheck(grpc::ServerContext* ctx,
                             const ::vector::HealthCheckRequest* req,
                             ::vector::HealthCheckResponse* resp) override {
      // Health checks bypass Record: they do not raise the call count and ignore Fail. The value
      // is loaded once, so the test and the answer use the same status even if it changes
      // meanwhile.
      const int status = impl->vector_health.load();
      if (status < 0) {
        return UnimplementedVectorServer::HealthCheck(ctx, req, resp);
      }
      resp->set_status(static_cast<::vector::ServingStatus>(status));
      return grpc::Status::OK;
    }
  } vector_service;
  // Negative means that no health status has been set, and the base class answers instead. Being
  // atomic, it needs no lock.
  std::atomic<int> vector_health{-1};

  // Filled in while the server starts, with the port the system chose.
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// The back pointers are set before BuildAndStart, since a handler may run as soon as the server
// listens and reaches the shared state through them.
GrpcPeer::GrpcPeer(GrpcPeerOptions options) : impl_(new Impl) {
  impl_->options = std::move(options);
  impl_->logs_service.impl = impl_.get();
  impl_->metrics_service.impl = impl_.get();
  impl_->trace_service.impl = impl_.get();
  impl_->vector_service.impl = impl_.get();
  std::shared_ptr<grpc::ServerCredentials> creds =
      grpc::InsecureServerCredentials();
  // The certificate path alone decides between TLS and plaintext; without it the key path is not
  // read.
  if (!impl_->options.cert_file.empty()) {
    grpc::SslServerCredentialsOptions tls;
    // The pair takes the private key first and the certificate chain second.
    tls.pem_key_cert_pairs.push_back({ReadAll(impl_->options.key_file),
                                      ReadAll(impl_->options.cert_file)});
    creds = grpc::SslServerCredentials(tls);
  }
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free port, so peers running side by side do not collide.
  builder.AddListeningPort("127.0.0.1:0", creds, &impl_->port);
  // 64 << 20 is 67108864 bytes (64 MiB), well above gRPC's default of 4 MiB, so large batches are
  // not refused for their size.
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.RegisterService(&impl_->logs_service);
  builder.RegisterService(&impl_->metrics_service);
  builder.RegisterService(&impl_->trace_service);
  protocol::vector::RegisterVectorServer(&builder, &impl_->vector_service);
  impl_->server = builder.BuildAndStart();
}

// Calls still running get five seconds to end before they are cancelled. Wait then returns once
// the server is down, so no handler touches Impl while it is destroyed. The pointer is null if the
// server did not start.
GrpcPeer::~GrpcPeer() {
  if (impl_->server != nullptr) {
    impl_->server->Shutdown(std::chrono::system_clock::now() +
                            std::chrono::seconds(5));
    impl_->server->Wait();
  }
}

std::string GrpcPeer::address() const {
  return "127.0.0.1:" + std::to_string(impl_->port);
}

// Replaces code, message and details together. Code 0 brings success back, and a count set earlier
// by Reject then applies again.
void GrpcPeer::Fail(int code, std::string message, std::string details) {
  base::MutexLock lock(&impl_->mu);
  impl_->code = code;
  impl_->message = std::move(message);
  impl_->details = std::move(details);
}

void GrpcPeer::Reject(int64_t count) {
  base::MutexLock lock(&impl_->mu);
  impl_->rejected = count;
}

void GrpcPeer::ServeVectorHealth(int status) {
  impl_->vector_health.store(status);
}

// Returns a copy made under the lock, so the caller can walk it while further calls arrive.
std::vector<GrpcPeerCall> GrpcPeer::calls() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->calls;
}

size_t GrpcPeer::call_count() const {
  base::MutexLock lock(&impl_->mu);
  return impl_->count;
}

// The result fits the `details` argument of Fail. PackFrom wraps the RetryInfo in an Any with its
// type name, by which a client recognises it; the delay has whole seconds only.
std::string RetryInfoDetails(int code, const std::string& message,
                             int64_t seconds) {
  google::rpc::Status status;
  status.set_code(code);
  status.set_message(message);
  google::rpc::RetryInfo info;
  info.mutable_retry_delay()->set_seconds(seconds);
  status.add_details()->PackFrom(info);
  return status.SerializeAsString();
}

}  // namespace quorvane::destination::testutil
