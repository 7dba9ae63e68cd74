#pragma once

// The source kind `datadog_agent`: the agent's intake endpoints.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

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
};

}  // namespace quorvane::source::kinds
