#pragma once

// The source kind `prometheus_remote_write`: remote-write requests as
// metric points, native histograms as _count, _sum and cumulative _bucket
// points.

#include <vector>

#include "src/base/result.h"
#include "src/point/point.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// The points of one snappy-compressed WriteRequest.
base::Result<std::vector<point::Point>> RemoteWritePoints(
    std::string_view body);

PushResult RemoteWritePush(PushCall& call);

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
    .push = &RemoteWritePush,
};

}  // namespace quorvane::source::kinds
