#pragma once

// The source kind `opentelemetry`: OTLP over HTTP, and over gRPC on
// `grpc_address` when set.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

std::string_view OpentelemetryGrpcAddress(const model::ConfigMap& config);

bool OpentelemetryRunsReceiver(const model::ConfigMap& config);

inline constexpr Kind kOpentelemetry{
    .row =
        {
            .type = "opentelemetry",
            .name = "OpenTelemetry",
            .group = kGroupTelemetry,
            .signals = kSignalsThree,
            .required = "token",
            .mode = kModePush,
        },
    .bare_reply_type = "application/x-protobuf",
    .bind_address = &OpentelemetryGrpcAddress,
    .push_runs = &OpentelemetryRunsReceiver,
};

}  // namespace quorvane::source::kinds
