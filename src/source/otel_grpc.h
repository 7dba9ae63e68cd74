#pragma once

// The OTLP collector services (logs, metrics, traces) of an
// `opentelemetry` flow with a "grpc_address", on the gRPC receiver.
//
// Threads: as GrpcServer; each Export call converts its own request on the
// server's thread and emits one batch through the adapter.

#include "src/base/context.h"
#include "src/base/error.h"

namespace quorvane::source {

class Adapter;

// Serves the three services on the flow's "grpc_address" until `ctx` ends.
base::Error OtelGRPC(Adapter& adapter, const base::Context& ctx);

}  // namespace quorvane::source
