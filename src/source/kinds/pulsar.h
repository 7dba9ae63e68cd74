#pragma once

// The source kind `pulsar`: a Pulsar consumer.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPulsar{
    .row =
        {
            .type = "pulsar",
            .name = "Pulsar",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "url,topic,subscription",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .url_schemes = "pulsar,pulsar+ssl",
    .shared_input = true,
};

}  // namespace quorvane::source::kinds
