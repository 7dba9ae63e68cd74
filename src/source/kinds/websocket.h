#pragma once

// The source kind `websocket`: a WebSocket subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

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
};

}  // namespace quorvane::source::kinds
