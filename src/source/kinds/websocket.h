#pragma once

// The source kind `websocket`: a WebSocket subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kWebsocket{
    .type = "websocket",
    .name = "WebSocket",
    .group = kGroupNetwork,
    .mode = kModeSubscribe,
    .signals = kSignalsLogging,
    .required = "url",
    .defaults = {Text("format", "json")},
    .url_schemes = "ws,wss",
};

}  // namespace quorvane::source::kinds
