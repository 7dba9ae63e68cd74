/*
 * Receives OTLP logs, metrics and traces over gRPC and feeds them to a flow's adapter. One service
 * template does the work for all three signals and differs only in its message types and in the
 * function that turns a request into points. OtelGRPC gives GrpcServer a factory for the three
 * services, and each call then runs from token check through conversion to the adapter. The
 * services keep a reference to the adapter, so it must outlive them.
 */
#include "src/source/otel_grpc.h"

#include <memory>
#include <utility>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.grpc.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "src/otlp/logs.h"
#include "src/otlp/metrics.h"
#include "src/otlp/traces.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/grpc_server.h"

namespace quorvane::source {
namespace {

namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;
namespace metrics_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_v1 = ::opentelemetry::proto::collector::trace::v1;

// Passed to ExportServer as a template argument, so the signature has to match its Convert
// parameter exactly; the same goes for the two functions below.
std::vector<point::Point> LogPoints(
    const logs_v1::ExportLogsServiceRequest& req) {
  return otlp::ParseLogRequest(req.resource_logs());
}

std::vector<point::Point> MetricPoints(
    const metrics_v1::ExportMetricsServiceRequest& req) {
  return otlp::ParseResourceMetricsV2(req.resource_metrics());
}

std::vector<point::Point> TracePoints(
    const trace_v1::ExportTraceServiceRequest& req) {
  return otlp::ParseResourceSpansFlat(req.resource_spans());
}

// One OTLP collector service: the token check, then the request's points
// as one durable batch of `category`.
template <typename Service, typename Request, typename Response,
          std::vector<point::Point> (*Convert)(const Request&)>
class ExportServer final : public Service {
 public:
  // The category is kept as a view and not copied, so the caller must pass text that outlives the
  // service. The string literals in OtelGRPC do.
  ExportServer(Adapter& adapter, base::Context ctx, std::string_view category)
      : adapter_(adapter), ctx_(std::move(ctx)), category_(category) {}

  grpc::Status Export(grpc::ServerContext* call, const Request* req,
                      Response*) override {
    // Checked before the conversion, so a call with a wrong token costs no parsing and emits
    // nothing.
    grpc::Status status = CheckToken(adapter_.flow.source.config, *call);
    if (!status.ok()) return status;
    std::vector<point::Point> points = Convert(*req);
    // The call is answered only after the adapter has returned, so its error reaches the client as
    // the status. The response message stays at its defaults.
    return AcceptError(adapter_.Points(ctx_, category_, points));
  }

 private:
  Adapter& adapter_;
  const base::Context ctx_;
  const std::string_view category_;
};

using LogsServer =
    ExportServer<logs_v1::LogsService::Service,
                 logs_v1::ExportLogsServiceRequest,
                 logs_v1::ExportLogsServiceResponse, &LogPoints>;
using MetricsServer =
    ExportServer<metrics_v1::MetricsService::Service,
                 metrics_v1::ExportMetricsServiceRequest,
                 metrics_v1::ExportMetricsServiceResponse, &MetricPoints>;
using TraceServer =
    ExportServer<trace_v1::TraceService::Service,
                 trace_v1::ExportTraceServiceRequest,
                 trace_v1::ExportTraceServiceResponse, &TracePoints>;

}  // namespace

base::Error OtelGRPC(Adapter& adapter, const base::Context& ctx) {
  return GrpcServer(
      adapter, ctx, TextValue(adapter.flow.source.config, "grpc_address"),
      [](Adapter& a, const base::Context& call_ctx) {
        std::vector<std::unique_ptr<grpc::Service>> services;
        // The category decides how the points are filed. "metric" and "tracing" are the same names
        // the HTTP intake gives its batches.
        services.push_back(std::make_unique<LogsServer>(a, call_ctx, "logging"));
        services.push_back(
            std::make_unique<MetricsServer>(a, call_ctx, "metric"));
        services.push_back(
            std::make_unique<TraceServer>(a, call_ctx, "tracing"));
        return services;
      });
}

}  // namespace quorvane::source
