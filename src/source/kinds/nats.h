#pragma once

// The source kind `nats`: a NATS subscriber, core or JetStream.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kNats{
    .row =
        {
            .type = "nats",
            .name = "NATS",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "url,subject",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .url_schemes = "nats,tls,ws,wss",
};

}  // namespace quorvane::source::kinds
