#pragma once

// The source kind `prometheus_pushgateway`: metric pushes in the text
// exposition.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPrometheusPushgateway{
    .row =
        {
            .type = "prometheus_pushgateway",
            .name = "Prometheus Pushgateway",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "token",
            .mode = kModePush,
        },
};

}  // namespace quorvane::source::kinds
