#pragma once

// The source kind `postgresql_metrics`: the server statistics, queried.

#include "src/source/kind.h"
#include "src/source/sample.h"

namespace quorvane::source::kinds {

void PostgresqlMetricsProbe(const kind::ProbeCall& call);

inline constexpr Kind kPostgresqlMetrics{
    .row =
        {
            .type = "postgresql_metrics",
            .name = "PostgreSQL",
            .group = kGroupMetrics,
            .signals = kSignalsMetric,
            .required = "url",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
    .url_schemes = "postgres,postgresql",
    .sample = &PollDatabaseOnce,
    .probe = &PostgresqlMetricsProbe,
};

}  // namespace quorvane::source::kinds
