#pragma once

// The source kind `mqtt`: an MQTT subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kMqtt{
    .row =
        {
            .type = "mqtt",
            .name = "MQTT",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "url,topic",
            .defaults = {Text("format", "json"), Int("qos", 1)},
            .mode = kModeConsume,
        },
    .url_schemes = "tcp,ssl,tls,ws,wss",
};

}  // namespace quorvane::source::kinds
