// The kind is its row so far: until its consumer (the row's `run` hook)
// arrives in this file, its runner answers "没有运行适配器" from kind.cc.

#include "src/source/kinds/kafka.h"

#include "src/kafka/probe.h"

namespace quorvane::source::kinds {

void KafkaProbe(const kind::ProbeCall& call) {
  kind::ProtocolOutcome(call.checks, kafka::Probe(call.ctx, call.config));
}

}  // namespace quorvane::source::kinds
