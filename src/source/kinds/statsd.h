#pragma once

// The source kind `statsd`: a StatsD receiver over UDP or TCP.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kStatsd{
    .row =
        {
            .type = "statsd",
            .name = "StatsD",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:8125"),
                         Text("transport", "udp")},
            .mode = kModeListen,
        },
    .udp = true,
};

}  // namespace quorvane::source::kinds
