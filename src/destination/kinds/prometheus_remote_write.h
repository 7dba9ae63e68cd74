#pragma once

// Prometheus Remote Write: metrics by remote write.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::prometheus_remote_write {

base::Error Check(const model::Destination& d);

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
};

}  // namespace quorvane::destination::kinds
