#pragma once

// The source kind `eventstoredb_metrics`: the statistics endpoint, polled.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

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
};

}  // namespace quorvane::source::kinds
