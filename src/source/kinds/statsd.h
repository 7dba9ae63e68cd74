#pragma once

// The source kind `statsd`: a StatsD receiver over UDP or TCP.

#include <string_view>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// The points of one StatsD record, one per non-blank line, in line order;
// the first bad line fails the whole record.
base::Result<std::vector<point::Point>> StatsdPoints(std::string_view record);

base::Error RunStatsd(Adapter& adapter, const base::Context& ctx);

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
    .run = RunStatsd,
};

}  // namespace quorvane::source::kinds
