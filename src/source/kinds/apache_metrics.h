#pragma once

// The source kind `apache_metrics`: the server status page, polled.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kApacheMetrics{
    .type = "apache_metrics",
    .name = "Apache HTTPD",
    .group = kGroupMetrics,
    .mode = kModePull,
    .signals = kSignalsMetric,
    .required = "url",
    .defaults = {Int("interval_seconds", 30)},
};

}  // namespace quorvane::source::kinds
