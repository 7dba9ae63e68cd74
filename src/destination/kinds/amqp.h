#pragma once

// AMQP / RabbitMQ: messages published to an exchange.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::amqp {
}  // namespace quorvane::destination::kinds::amqp

namespace quorvane::destination::kinds {

inline constexpr Kind kAmqp{
    .row = {"amqp",
            "AMQP / RabbitMQ",
            "消息系统",
            "*",
            "url",
            {kind::Text("exchange", ""), kind::Text("routing_key", "quorvane"),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"amqp", "amqps"},
};

}  // namespace quorvane::destination::kinds
