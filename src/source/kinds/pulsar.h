#pragma once

// The source kind `pulsar`: a Pulsar consumer.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kPulsar{
    .type = "pulsar",
    .name = "Pulsar",
    .group = kGroupMessaging,
    .mode = kModeConsume,
    .signals = kSignalsLogging,
    .required = "url,topic,subscription",
    .defaults = {Text("format", "json")},
    .url_schemes = "pulsar,pulsar+ssl",
    .shared_input = true,
};

}  // namespace quorvane::source::kinds
