/*
 * Ties the MQTT send function to its default settings and accepted URL schemes in one compile-time
 * constant.
 */
#pragma once

// MQTT: messages published to a topic.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::mqtt {

SendResult Send(const SendCall& call);

}  // namespace quorvane::destination::kinds::mqtt

namespace quorvane::destination::kinds {

// The qos default of 1 equals the fallback in Send, so change the two together.
inline constexpr Kind kMqtt{
    .row = {"mqtt",
            "MQTT",
            "消息系统",
            "*",
            "url,topic",
            {kind::Text("topic", "quorvane"), kind::Int("qos", 1),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"tcp", "ssl", "tls", "ws", "wss"},
    .send = mqtt::Send,
};

}  // namespace quorvane::destination::kinds
