#pragma once

// The source kind `redis`: a Redis list, channel or stream consumer.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

bool RedisSharedInput(const model::ConfigMap& config);

base::Error RedisCheck(const model::ConfigMap& config);

base::Error RedisNumbers(const model::ConfigMap& config);

// Consumes the list, channel or stream of the flow's "mode" until the
// server, a command or an emit fails, or `ctx` ends.
base::Error RedisRun(Adapter& adapter, const base::Context& ctx);

void RedisProbe(const kind::ProbeCall& call);
std::optional<base::Result<model::Batch>> RedisNewest(
    const base::Context& ctx, const model::ConfigMap& config);

inline constexpr Kind kRedis{
    .row =
        {
            .type = "redis",
            .name = "Redis",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "address,key",
            .defaults = {Text("format", "json"), Text("mode", "list")},
            .mode = kModeConsume,
        },
    .shared_input_when = &RedisSharedInput,
    .tls_implied_by_ca = true,
    .check = &RedisCheck,
    .check_numbers = &RedisNumbers,
    .run = &RedisRun,
    .probe = &RedisProbe,
    .read_newest = &RedisNewest,
};

}  // namespace quorvane::source::kinds
