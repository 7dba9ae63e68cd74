/*
 * Joins the early check, send and probe functions of OTLP over gRPC with default settings in one
 * compile-time constant.
 */
#pragma once

// OTLP gRPC: OTLP over gRPC.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::opentelemetry_grpc {

// Set as the kind's early function below; it applies the common gRPC validation and adds no rule
// of its own.
base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::opentelemetry_grpc

namespace quorvane::destination::kinds {

// The receive default is 4 * 1024 * 1024 bytes, or 4 MiB.
inline constexpr Kind kOpentelemetryGrpc{
    .row = {"opentelemetry_grpc",
            "OTLP gRPC",
            "观测平台",
            "logging,metric,tracing",
            "url",
            {kind::Text("url", "http://127.0.0.1:4317"),
             kind::Text("compression", "none"),
             kind::Int("max_receive_bytes", 4194304)}},
    .family = Family::kGRPC,
    .gzip = true,
    .early = &opentelemetry_grpc::Check,
    .send = &opentelemetry_grpc::Send,
    .probe = &opentelemetry_grpc::Probe,
};

}  // namespace quorvane::destination::kinds
