#pragma once

// The source kind `eventstoredb_metrics`: the statistics endpoint, polled.

#include <string_view>

#include "src/base/result.h"
#include "src/point/val.h"
#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

// One float field per number of the statistics JSON, named by its path of
// member names joined with "_".
base::Result<point::Dict> EventstoreFields(std::string_view body);

base::Error EventstoreFetch(Adapter& adapter, const base::Context& ctx,
                            HttpClient& client);


inline constexpr Kind kEventstoredbMetrics{
    .row =
        {
            .type = "eventstoredb_metrics",
            .name = "EventStoreDB",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
    .run = &PollHTTP,
    .fetch = &EventstoreFetch,
};

}  // namespace quorvane::source::kinds
