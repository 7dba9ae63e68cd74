#pragma once

// The source kind `apache_metrics`: the server status page, polled.

#include <string_view>

#include "src/base/result.h"
#include "src/point/val.h"
#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

// One float field per numeric "Name: value" line of the machine-readable
// status page, spaces in the name as "_"; other lines are skipped.
base::Result<point::Dict> ApacheFields(std::string_view body);

base::Error ApacheFetch(Adapter& adapter, const base::Context& ctx,
                        HttpClient& client);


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
    .run = &PollHTTP,
    .fetch = &ApacheFetch,
};

}  // namespace quorvane::source::kinds
