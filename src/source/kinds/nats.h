#pragma once

// The source kind `nats`: a NATS subscriber, core or JetStream.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Subscribes to "subject" at "url" until a read or an emit fails or `ctx`
// ends. With "durable" it reads that JetStream durable consumer and
// acknowledges each message only after Raw has stored it; a refused one is
// handed back for redelivery. Without, core messages Raw refuses are lost.
base::Error NatsRun(Adapter& adapter, const base::Context& ctx);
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
    .run = &NatsRun,
    .probe = &NatsProbe,
};

}  // namespace quorvane::source::kinds
