#pragma once

// The source kind `postgresql_metrics`: the server's per-database
// statistics, queried on the source's interval.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/source/kind.h"
#include "src/source/sample.h"

namespace quorvane::postgres {
class Conn;
}  // namespace quorvane::postgres

namespace quorvane::source::kinds {

void PostgresqlMetricsProbe(const kind::ProbeCall& call);

// One poll on `conn`: one "postgresql" point per database (14 integer
// fields and the tag "database"), all emitted as one "metric" batch; none
// when there is no database. The query is bounded by 20 s on the server
// (the connection's statement_timeout) and on the wire; the driver's and
// the emit step's errors come back unchanged.
base::Error PostgresqlPoll(Adapter& adapter, const base::Context& ctx,
                           postgres::Conn& conn);

// The poller: one connection for the whole run, made by the first poll.
base::Error PollPostgresql(Adapter& adapter, const base::Context& ctx);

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
    .run = &PollPostgresql,
    .sample = &PollDatabaseOnce,
    .probe = &PostgresqlMetricsProbe,
};

}  // namespace quorvane::source::kinds
