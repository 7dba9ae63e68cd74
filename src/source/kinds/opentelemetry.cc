/*
 * Accepts OTLP telemetry, pushed over HTTP or received over gRPC. For HTTP, OpentelemetryPush has
 * DecodeOtlp choose the message type from the path, decode the body, turn it into points and
 * append at most one batch to the call's output. For gRPC, OpentelemetryRun leaves all the work to
 * OtelGRPC, and the two config readers tell whether and where that receiver listens.
 */
#include "src/source/kinds/opentelemetry.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"
#include "src/otlp/logs.h"
#include "src/otlp/metrics.h"
#include "src/otlp/request.h"
#include "src/otlp/traces.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/otel_grpc.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {
namespace {

using base::Error;

inline constexpr base::ErrorSentinel ErrOtlpPath{
    "OTLP 路径应为 v1/logs、v1/metrics 或 v1/traces"};

namespace logs_v1 = ::opentelemetry::proto::collector::logs::v1;
namespace metrics_v1 = ::opentelemetry::proto::collector::metrics::v1;
namespace trace_v1 = ::opentelemetry::proto::collector::trace::v1;

Error DecodeOtlp(PushCall& call) {
  const std::string_view path = call.request.path;
  std::unique_ptr<google::protobuf::Message> msg;
  std::string_view category;
  // Only the end of the path is tested, so "v1/logs" and "/v1/logs" both select logs. An unknown
  // path is refused before the body is read.
  if (path.ends_with("logs")) {
    msg = std::make_unique<logs_v1::ExportLogsServiceRequest>();
    category = "logging";
  } else if (path.ends_with("metrics")) {
    msg = std::make_unique<metrics_v1::ExportMetricsServiceRequest>();
    category = "metric";
  } else if (path.ends_with("traces")) {
    msg = std::make_unique<trace_v1::ExportTraceServiceRequest>();
    category = "tracing";
  } else {
    return ErrOtlpPath;
  }
  QV_ASSIGN_OR_RETURN(std::string body, call.Body());
  // "application/json; charset=utf-8" counts as JSON too; a Content-Type without "json" in it
  // means binary protobuf.
  const bool json =
      call.request.Header("Content-Type").find("json") != std::string_view::npos;
  QV_RETURN_IF_ERROR(json ? otlp::UnmarshalJSON(body, msg.get())
                          : otlp::UnmarshalProto(body, msg.get()));
  body = std::string();
  // The decoded request and the points built from it are this request's.
  QV_RETURN_IF_ERROR(call.adapter.Charge(msg->SpaceUsedLong() * 2));

  std::vector<point::Point> points;
  // The message has one of the three types made above, which is why the last branch can use
  // static_cast. A new signal needs a branch in both chains, or it would be cast to a trace
  // request here.
  if (auto* l = dynamic_cast<logs_v1::ExportLogsServiceRequest*>(msg.get())) {
    points = otlp::ParseLogRequest(l->resource_logs());
  } else if (auto* m = dynamic_cast<metrics_v1::ExportMetricsServiceRequest*>(
                 msg.get())) {
    points = otlp::ParseResourceMetricsV2(m->resource_metrics());
  } else {
    points = otlp::ParseResourceSpansFlat(
        static_cast<trace_v1::ExportTraceServiceRequest*>(msg.get())
            ->resource_spans());
  }
  // Frees the decoded message before the batch is built, so the two aren't held in memory
  // together.
  msg.reset();
  QV_ASSIGN_OR_RETURN(std::optional<model::Batch> batch,
                      call.adapter.PointsBatch(category, points));
  if (batch) call.out.push_back(std::move(*batch));
  return Error();
}

}  // namespace

// Reads the same key that OpentelemetryRunsReceiver tests, so the address is empty exactly when no
// receiver is to run.
std::string_view OpentelemetryGrpcAddress(const model::ConfigMap& config) {
  return TextValue(config, "grpc_address");
}

bool OpentelemetryRunsReceiver(const model::ConfigMap& config) {
  // The gRPC receiver runs beside the ingest listener's OTLP over HTTP.
  return !TextValue(config, "grpc_address").empty();
}

// Output is appended as the last step of DecodeOtlp, so a failed request leaves call.out as it
// was.
PushResult OpentelemetryPush(PushCall& call) {
  Error err = DecodeOtlp(call);
  if (!err.ok()) return PushResult{std::nullopt, std::move(err)};
  return PushResult{std::string("{}"), Error()};
}

Error OpentelemetryRun(Adapter& adapter, const base::Context& ctx) {
  return OtelGRPC(adapter, ctx);
}

}  // namespace quorvane::source::kinds
