#pragma once

// The source kind `amqp`: a consumer of one AMQP queue.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Consumes "queue" at "url" until the deliveries stop, an emit or an
// acknowledgement fails, or `ctx` ends; a message is acknowledged only
// after Raw has stored it, and one Raw refused goes back to the queue.
base::Error AmqpRun(Adapter& adapter, const base::Context& ctx);

inline constexpr Kind kAmqp{
    .row =
        {
            .type = "amqp",
            .name = "AMQP / RabbitMQ",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "url,queue",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .url_schemes = "amqp,amqps",
    .shared_input = true,
    .run = &AmqpRun,
};

}  // namespace quorvane::source::kinds
