#pragma once

// Prometheus Remote Write: metrics by remote write.

#include <span>
#include <string>

#include "src/base/result.h"
#include "src/destination/kind.h"
#include "src/point/point.h"

namespace quorvane::destination::kinds::prometheus_remote_write {

base::Error Check(const model::Destination& d);

SendResult Send(const SendCall& call);
kind::Headers ProbeHeaders(const base::json::Value& config);

// The snappy-compressed (block format) remote-write request of the numeric
// fields of `points`: one sample per field, series by sorted label set.
base::Result<std::string> RemoteWrite(std::span<const point::Point> points);

}  // namespace quorvane::destination::kinds::prometheus_remote_write

namespace quorvane::destination::kinds {

inline constexpr Kind kPrometheusRemoteWrite{
    .row = {"prometheus_remote_write",
            "Prometheus Remote Write",
            "观测平台",
            "metric",
            "url",
            {}},
    .family = Family::kHTTP,
    .early = &prometheus_remote_write::Check,
    .send = &prometheus_remote_write::Send,
    .probe_headers = &prometheus_remote_write::ProbeHeaders,
};

}  // namespace quorvane::destination::kinds
