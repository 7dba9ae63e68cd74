#pragma once

// The source kind `prometheus_remote_write`: remote-write requests.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPrometheusRemoteWrite{
    .type = "prometheus_remote_write",
    .name = "Prometheus Remote Write",
    .group = kGroupMetrics,
    .mode = kModePush,
    .signals = kSignalsMetric,
    .required = "token",
};

}  // namespace quorvane::source::kinds
