// OTLP gRPC: the export call of the category's collector service.

#include "src/destination/kinds/opentelemetry_grpc.h"

#include <utility>

#include "src/base/clock.h"
#include "src/destination/checks.h"
#include "src/destination/grpc_family.h"
#include "src/destination/kinds/opentelemetry_http.h"
#include "src/otlp/encode.h"

namespace quorvane::destination::kinds::opentelemetry_grpc {
namespace {

// Any signal other than metrics or logs is treated as traces. The views refer to string literals
// and therefore stay valid after the return.
std::string_view ExportMethod(std::string_view signal) {
  if (signal == "metrics") {
    return "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export";
  }
  if (signal == "logs") {
    return "/opentelemetry.proto.collector.logs.v1.LogsService/Export";
  }
  return "/opentelemetry.proto.collector.trace.v1.TraceService/Export";
}

// Encodes the branch with the current wall time. A failure to encode is returned in place of a
// request.
base::Result<GrpcRequest> Build(const SendCall& call) {
  QV_ASSIGN_OR_RETURN(
      otlp::ExportRequest req,
      otlp::Request(call.category, call.points,
                    base::UnixNanos(base::SystemClock().WallNow())));
  return GrpcRequest{std::move(req.message), ExportMethod(req.signal)};
}

}  // namespace

base::Error Check(const model::Destination& d) { return ValidateGRPC(d); }

SendResult Send(const SendCall& call) {
  // The answer is read by the same function as for OTLP over HTTP, so rejected records are
  // reported alike on both transports.
  return SendGRPC(call, GrpcKind{.build = &Build,
                                 .read = &opentelemetry_http::ReadAnswer,
                                 .otlp = true,
                                 .too_large = "OTLP gRPC 请求超过 16 MiB 上限"});
}

void Probe(const kind::ProbeCall& call) {
  // Asks the standard gRPC health service instead of exporting data, with the headers taken from
  // the destination's configuration.
  GrpcHealthProbe(call, GrpcHealth::kStandard,
                  kind::DestinationHeaders(call.config));
}

}  // namespace quorvane::destination::kinds::opentelemetry_grpc
