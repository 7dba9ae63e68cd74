/*
 * Joins the NATS send and probe functions with default settings and accepted URL schemes in one
 * compile-time constant.
 */
#pragma once

// NATS: messages published to a subject.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::nats {

SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::nats

namespace quorvane::destination::kinds {

// JetStream is off by default, so a plain configuration publishes without per-message
// acknowledgement and relies on the final flush.
inline constexpr Kind kNats{
    .row = {"nats",
            "NATS",
            "消息系统",
            "*",
            "url,subject",
            {kind::Text("subject", "quorvane"), kind::Bool("jetstream", false),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"nats", "tls", "ws", "wss"},
    .send = nats::Send,
    .probe = &nats::Probe,
};

}  // namespace quorvane::destination::kinds
