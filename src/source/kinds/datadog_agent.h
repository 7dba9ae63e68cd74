#pragma once

// The source kind `datadog_agent`: the agent's intake endpoints on the
// ingest listener: logs as raw JSON, metric series (v1 JSON, v2 protobuf),
// distribution sketches and traces (v0.3, v0.4 and v0.5) as points.

#include <span>
#include <string>

#include "src/point/kvs.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Each "name:value" tag cut at its first colon (no colon: an empty
// value), added in order.
void DdTags(point::KVs& kvs, std::span<const std::string> tags);

PushResult DatadogAgentPush(PushCall& call);

inline constexpr Kind kDatadogAgent{
    .row =
        {
            .type = "datadog_agent",
            .name = "Datadog Agent",
            .group = kGroupTelemetry,
            .signals = kSignalsThree,
            .required = "token",
            .mode = kModePush,
        },
    .token_header = "DD-API-KEY",
    .push = &DatadogAgentPush,
};

}  // namespace quorvane::source::kinds
