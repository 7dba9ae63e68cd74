#pragma once

// The source kind `cloudflare_logpush`: the log-push service posting ndjson,
// with its destination test.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult CloudflareLogpushPush(PushCall& call);

inline constexpr Kind kCloudflareLogpush{
    .row =
        {
            .type = "cloudflare_logpush",
            .name = "Cloudflare Logpush",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "token",
            .defaults = {Text("format", "ndjson")},
            .mode = kModePush,
        },
    .push = &CloudflareLogpushPush,
};

}  // namespace quorvane::source::kinds
