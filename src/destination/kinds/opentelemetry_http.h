#pragma once

// OpenTelemetry HTTP: OTLP over HTTP.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::opentelemetry_http {

SendResult Send(const SendCall& call);

// Reads an OTLP export answer of the branch's category: a partial success
// that rejected anything is the permanent PartialRejection. Shared with
// OTLP over gRPC.
base::Error ReadAnswer(const SendCall& call, std::string_view answer);

}  // namespace quorvane::destination::kinds::opentelemetry_http

namespace quorvane::destination::kinds {

inline constexpr Kind kOpentelemetryHttp{
    .row = {"opentelemetry_http",
            "OpenTelemetry HTTP",
            "观测平台",
            "logging,metric,tracing",
            "url",
            {}},
    .family = Family::kHTTP,
    .gzip = true,
    .send = &opentelemetry_http::Send,
};

}  // namespace quorvane::destination::kinds
