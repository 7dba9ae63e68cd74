#pragma once

// The source kind `websocket`: a WebSocket subscriber, one batch per
// message.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Holds one connection to "url" and emits every message through Raw until
// the connection, a read or an emit fails, or `ctx` ends.
base::Error WebsocketRun(Adapter& adapter, const base::Context& ctx);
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
    .run = &WebsocketRun,
    .probe = &WebsocketProbe,
};

}  // namespace quorvane::source::kinds
