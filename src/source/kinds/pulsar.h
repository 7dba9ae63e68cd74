#pragma once

// The source kind `pulsar`: a Pulsar consumer.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Consumes "topic" under the shared subscription "subscription" until the
// broker, an acknowledgement or an emit fails, or `ctx` ends.
base::Error PulsarRun(Adapter& adapter, const base::Context& ctx);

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
    .run = &PulsarRun,
};

}  // namespace quorvane::source::kinds
