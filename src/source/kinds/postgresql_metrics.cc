// The kind is its row so far: until its poller (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/postgresql_metrics.h"

#include "src/postgres/probe.h"

namespace quorvane::source::kinds {

void PostgresqlMetricsProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, postgres::Probe(call.ctx, call.config,
                                                     /*destination=*/false));
}

}  // namespace quorvane::source::kinds
