/*
 * Declares how a branch is sent to Redis and how a destination is probed, then ties both functions
 * to the kind's settings row in kRedis, the compile-time constant whose address the registry
 * lists.
 */
#pragma once

// Redis: a list, stream or channel.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::redis {

SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::redis

namespace quorvane::destination::kinds {

// The "list" given for mode matches the fallback inside Send, so a change to one needs the other.
inline constexpr Kind kRedis{
    .row = {"redis",
            "Redis",
            "消息系统",
            "*",
            "address,key",
            {kind::Text("address", "127.0.0.1:6379"),
             kind::Text("key", "quorvane"), kind::Text("mode", "list"),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .send = redis::Send,
    .probe = &redis::Probe,
};

}  // namespace quorvane::destination::kinds
