#pragma once

// The source kind `amqp`: a consumer of one AMQP queue.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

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
};

}  // namespace quorvane::source::kinds
