#pragma once

// The source kind `prometheus_pushgateway`: metric pushes in the text
// exposition, grouping labels in the path after the flow
// (metrics/job/<job>[/<label>/<value>]...).

#include <map>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// The grouping labels of a push path; "" gives none. A name ending in
// "@base64" has its value in unpadded URL-safe base64 ("=" is empty).
base::Result<std::map<std::string, std::string>> PushgatewayLabels(
    std::string_view path);

PushResult PushgatewayPush(PushCall& call);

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
    .push = &PushgatewayPush,
};

}  // namespace quorvane::source::kinds
