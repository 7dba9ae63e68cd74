#pragma once

// The source kind `dnstap`: a DNSTap frame stream receiver.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kDnstap{
    .row =
        {
            .type = "dnstap",
            .name = "DNSTap",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:6000")},
            .mode = kModeListen,
        },
};

}  // namespace quorvane::source::kinds
