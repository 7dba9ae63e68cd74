#pragma once

// The source kind `websocket`: a WebSocket subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

void WebsocketProbe(const kind::ProbeCall& call);

inline constexpr Kind kWebsocket{
    .row =
        {
            .type = "websocket",
            .name = "WebSocket",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "url",
            .defaults = {Text("format", "json")},
            .mode = kModeSubscribe,
        },
    .url_schemes = "ws,wss",
    .probe = &WebsocketProbe,
};

}  // namespace quorvane::source::kinds
