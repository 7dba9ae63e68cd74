#pragma once

// The source kind `syslog`: a syslog receiver over TCP or UDP.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

inline constexpr Kind kSyslog{
    .row =
        {
            .type = "syslog",
            .name = "Syslog",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:1514"),
                         Text("transport", "tcp")},
            .mode = kModeListen,
        },
    .udp = true,
};

}  // namespace quorvane::source::kinds
