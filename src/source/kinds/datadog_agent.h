#pragma once

// The source kind `datadog_agent`: the agent's intake endpoints.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kDatadogAgent{
    .type = "datadog_agent",
    .name = "Datadog Agent",
    .group = kGroupTelemetry,
    .mode = kModePush,
    .signals = kSignalsThree,
    .required = "token",
};

}  // namespace quorvane::source::kinds
