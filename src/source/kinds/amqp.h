#pragma once

// The source kind `amqp`: a consumer of one AMQP queue.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kAmqp{
    .type = "amqp",
    .name = "AMQP / RabbitMQ",
    .group = kGroupMessaging,
    .mode = kModeConsume,
    .signals = kSignalsLogging,
    .required = "url,queue",
    .defaults = {Text("format", "json")},
    .url_schemes = "amqp,amqps",
    .shared_input = true,
};

}  // namespace quorvane::source::kinds
