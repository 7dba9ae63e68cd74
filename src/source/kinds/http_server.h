#pragma once

// The source kind `http_server`: any sender posting records in the configured
// format.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult HttpServerPush(PushCall& call);

inline constexpr Kind kHttpServer{
    .row =
        {
            .type = "http_server",
            .name = "HTTP Server",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "token",
            .defaults = {Text("format", "json")},
            .mode = kModePush,
        },
    .push = &HttpServerPush,
};

}  // namespace quorvane::source::kinds
