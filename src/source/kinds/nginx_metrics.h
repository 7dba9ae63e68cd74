#pragma once

// The source kind `nginx_metrics`: the stub status page, polled.

#include <string_view>

#include "src/base/result.h"
#include "src/point/val.h"
#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

// The seven counters of a stub status page: "NGINX stub_status 格式无效"
// unless all are there in its layout.
base::Result<point::Dict> NginxFields(std::string_view body);

base::Error NginxFetch(Adapter& adapter, const base::Context& ctx,
                       HttpClient& client);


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
    .run = &PollHTTP,
    .fetch = &NginxFetch,
};

}  // namespace quorvane::source::kinds
