#pragma once

// The source kind `logstash`: a Beats protocol receiver.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kLogstash{
    .row =
        {
            .type = "logstash",
            .name = "Logstash / Beats",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:5044")},
            .mode = kModeListen,
        },
};

}  // namespace quorvane::source::kinds
