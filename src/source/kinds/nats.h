#pragma once

// The source kind `nats`: a NATS subscriber, core or JetStream.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

void NatsProbe(const kind::ProbeCall& call);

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
    .probe = &NatsProbe,
};

}  // namespace quorvane::source::kinds
