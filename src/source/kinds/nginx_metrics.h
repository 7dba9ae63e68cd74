#pragma once

// The source kind `nginx_metrics`: the stub status page, polled.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kNginxMetrics{
    .row =
        {
            .type = "nginx_metrics",
            .name = "NGINX",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
};

}  // namespace quorvane::source::kinds
