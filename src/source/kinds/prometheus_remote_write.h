#pragma once

// The source kind `prometheus_remote_write`: remote-write requests.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPrometheusRemoteWrite{
    .row =
        {
            .type = "prometheus_remote_write",
            .name = "Prometheus Remote Write",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "token",
            .mode = kModePush,
        },
};

}  // namespace quorvane::source::kinds
