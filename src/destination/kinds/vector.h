/*
 * Declares the early check, the send and the probe of the Vector kind and binds them to its
 * settings row in kVector. The registry lists that constant by address, so the functions are
 * reached through its pointers.
 */
#pragma once

// Vector gRPC: the Vector protocol over gRPC.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::vector {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::vector

namespace quorvane::destination::kinds {

// The receive limit of 4194304 bytes is 4 MiB, 4 * 1024 * 1024.
inline constexpr Kind kVector{
    .row = {"vector",
            "Vector gRPC",
            "网络协议",
            "logging,metric,tracing",
            "url",
            {kind::Text("url", "http://127.0.0.1:6000"),
             kind::Text("compression", "none"),
             kind::Int("max_receive_bytes", 4194304)}},
    .family = Family::kGRPC,
    .gzip = true,
    .early = &vector::Check,
    .send = &vector::Send,
    .probe = &vector::Probe,
};

}  // namespace quorvane::destination::kinds
