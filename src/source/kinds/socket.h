#pragma once

// The source kind `socket`: a raw line receiver over TCP or UDP.

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error RunSocket(Adapter& adapter, const base::Context& ctx);

inline constexpr Kind kSocket{
    .row =
        {
            .type = "socket",
            .name = "Socket",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:9000"),
                         Text("transport", "tcp"), Text("format", "text")},
            .mode = kModeListen,
        },
    .udp = true,
    .run = RunSocket,
};

}  // namespace quorvane::source::kinds
