#pragma once

// The source kind `http_server`: any sender posting records in the configured format.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult HttpServerPush(PushCall& call);

inline constexpr Kind kHttpServer{
    .type = "http_server",
    .name = "HTTP Server",
    .group = kGroupNetwork,
    .mode = kModePush,
    .signals = kSignalsLogging,
    .required = "token",
    .defaults = {Text("format", "json")},
    .push = &HttpServerPush,
};

}  // namespace quorvane::source::kinds
