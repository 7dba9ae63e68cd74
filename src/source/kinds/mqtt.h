#pragma once

// The source kind `mqtt`: an MQTT subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Subscribes to "topic" at "url" with a persistent session and
// acknowledges each message only after Raw has stored it, until a
// receive, an emit or an acknowledgement fails or `ctx` ends. A message
// the store refused stays unacknowledged, so the broker delivers it again
// when the session resumes.
base::Error MqttRun(Adapter& adapter, const base::Context& ctx);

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
    .run = &MqttRun,
};

}  // namespace quorvane::source::kinds
