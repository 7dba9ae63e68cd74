// The kind is its row so far: until its consumer (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/nats.h"

#include "src/nats/probe.h"

namespace quorvane::source::kinds {

void NatsProbe(const kind::ProbeCall& call) {
  kind::ServiceOutcome(call.checks, nats::Probe(call.ctx, call.config));
}

}  // namespace quorvane::source::kinds
