#pragma once

// The source kind `vector`: the Vector event protocol over gRPC.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kVector{
    .row =
        {
            .type = "vector",
            .name = "Vector",
            .group = kGroupNetwork,
            .signals = kSignalsThree,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:6001")},
            .mode = kModeListen,
        },
};

}  // namespace quorvane::source::kinds
