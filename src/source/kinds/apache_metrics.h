#pragma once

// The source kind `apache_metrics`: the server status page, polled.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kApacheMetrics{
    .row =
        {
            .type = "apache_metrics",
            .name = "Apache HTTPD",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
};

}  // namespace quorvane::source::kinds
