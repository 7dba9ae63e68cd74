#pragma once

// The source kind `opentelemetry`: OTLP over HTTP through the ingest
// listener, and over gRPC on `grpc_address` when set.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

std::string_view OpentelemetryGrpcAddress(const model::ConfigMap& config);

bool OpentelemetryRunsReceiver(const model::ConfigMap& config);

// One OTLP/HTTP export request: logs, metrics or traces by the end of the
// path, JSON when the Content-Type says so, else binary protobuf; its
// points as one batch; the empty JSON object as the reply.
PushResult OpentelemetryPush(PushCall& call);

// The OTLP gRPC services on "grpc_address" until `ctx` ends.
base::Error OpentelemetryRun(Adapter& adapter, const base::Context& ctx);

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
    .push = &OpentelemetryPush,
    .push_runs = &OpentelemetryRunsReceiver,
    .run = &OpentelemetryRun,
};

}  // namespace quorvane::source::kinds
