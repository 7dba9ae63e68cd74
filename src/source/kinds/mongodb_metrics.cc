// The kind is its row so far: until its poller (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/mongodb_metrics.h"

#include "src/mongo/probe.h"

namespace quorvane::source::kinds {

void MongodbMetricsProbe(const kind::ProbeCall& call) {
  kind::ServiceOutcome(
      call.checks, mongo::Probe(call.ctx, call.config, /*destination=*/false));
}

}  // namespace quorvane::source::kinds
