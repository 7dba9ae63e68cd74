#pragma once

// The source kind `fennick`: the collector agent writing points by category.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr std::string_view kFennickSignals =
    "logging,metric,tracing,rum,object,custom_object,network,security,"
    "keyevent,profiling,object_change,dialtesting,execution_log,llm,"
    "agent_llm";

// The agent documents its own output settings.
inline constexpr std::string_view kFennickDocs =
    "https://docs.quorvane.dev/fennick/quorvane-output/";

PushResult FennickPush(PushCall& call);

inline constexpr Kind kFennick{
    .row =
        {
            .type = "fennick",
            .name = "Fennick",
            .group = kGroupTelemetry,
            .signals = kFennickSignals,
            .required = "token",
            .mode = kModePush,
            .docs = kFennickDocs,
        },
    .point_write_path = true,
    .push = &FennickPush,
};

}  // namespace quorvane::source::kinds
