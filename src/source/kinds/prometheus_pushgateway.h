#pragma once

// The source kind `prometheus_pushgateway`: metric pushes in the text exposition.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPrometheusPushgateway{
    .type = "prometheus_pushgateway",
    .name = "Prometheus Pushgateway",
    .group = kGroupMetrics,
    .mode = kModePush,
    .signals = kSignalsMetric,
    .required = "token",
};

}  // namespace quorvane::source::kinds
