/*
 * Declares delivery and probing over WebSocket and binds both to the kind's registry row.
 */
#pragma once

// WebSocket: messages over one connection.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::websocket {

SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::websocket

namespace quorvane::destination::kinds {

// The pre-filled "ndjson" equals the fallback in MessageEncoding, so an absent setting behaves the
// same; keep the two in step.
inline constexpr Kind kWebsocket{
    .row = {"websocket",
            "WebSocket",
            "网络协议",
            "*",
            "url",
            {kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"ws", "wss"},
    .send = websocket::Send,
    .probe = &websocket::Probe,
};

}  // namespace quorvane::destination::kinds
