/*
 * Describes the Pulsar kind as one compile-time constant, tying its catalogue row, the ndjson
 * encoding entry and both accepted URL schemes to the Send function that delivers the points.
 */
#pragma once

// Pulsar: messages produced to a topic.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::pulsar {

SendResult Send(const SendCall& call);

}  // namespace quorvane::destination::kinds::pulsar

namespace quorvane::destination::kinds {

inline constexpr Kind kPulsar{
    .row = {"pulsar",
            "Pulsar",
            "消息系统",
            "*",
            "url,topic",
            {kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .schemes = {"pulsar", "pulsar+ssl"},
    .send = pulsar::Send,
};

}  // namespace quorvane::destination::kinds
