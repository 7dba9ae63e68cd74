#pragma once

// The source kind `fluent`: a Fluent Forward receiver.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kFluent{
    .row =
        {
            .type = "fluent",
            .name = "Fluent Forward",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:24224")},
            .mode = kModeListen,
        },
};

}  // namespace quorvane::source::kinds
