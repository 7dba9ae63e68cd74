#pragma once

// The source kind `fluent`: a Fluent Forward receiver.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kFluent{
    .type = "fluent",
    .name = "Fluent Forward",
    .group = kGroupNetwork,
    .mode = kModeListen,
    .signals = kSignalsLogging,
    .required = "address",
    .defaults = {Text("address", "127.0.0.1:24224")},
};

}  // namespace quorvane::source::kinds
