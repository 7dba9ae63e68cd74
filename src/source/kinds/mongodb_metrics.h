#pragma once

// The source kind `mongodb_metrics`: the server status, queried.

#include "src/source/kind.h"
#include "src/source/sample.h"

namespace quorvane::source::kinds {

void MongodbMetricsProbe(const kind::ProbeCall& call);

inline constexpr Kind kMongodbMetrics{
    .row =
        {
            .type = "mongodb_metrics",
            .name = "MongoDB",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
    .url_schemes = "mongodb,mongodb+srv",
    .sample = &PollDatabaseOnce,
    .probe = &MongodbMetricsProbe,
};

}  // namespace quorvane::source::kinds
