#include "src/source/kinds/opentelemetry.h"

#include "src/source/config.h"

namespace quorvane::source::kinds {

std::string_view OpentelemetryGrpcAddress(const model::ConfigMap& config) {
  return TextValue(config, "grpc_address");
}

bool OpentelemetryRunsReceiver(const model::ConfigMap& config) {
  // The gRPC receiver runs beside the ingest listener's OTLP over HTTP.
  return !TextValue(config, "grpc_address").empty();
}

}  // namespace quorvane::source::kinds
