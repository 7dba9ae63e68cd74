#pragma once

// Syslog: messages over TCP or UDP.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::syslog {
}  // namespace quorvane::destination::kinds::syslog

namespace quorvane::destination::kinds {

inline constexpr Kind kSyslog{
    .row = {"syslog",
            "Syslog",
            "网络协议",
            "logging",
            "address",
            {kind::Text("address", "127.0.0.1:514"),
             kind::Text("transport", "tcp"), kind::Int("facility", 1)}},
    .family = Family::kMessages,
    .udp = true,
};

}  // namespace quorvane::destination::kinds
