#pragma once

// Syslog: messages over TCP or UDP.

#include <cstdint>
#include <string>

#include "src/destination/kind.h"
#include "src/point/point.h"

namespace quorvane::destination::kinds::syslog {

SendResult Send(const SendCall& call);

// The RFC 5424 frame of one point, closed by a line feed. Strict receivers
// refuse more than six fraction digits, so the time stops at microseconds.
std::string Frame(const point::Point& pt, int64_t facility);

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
    .send = syslog::Send,
};

}  // namespace quorvane::destination::kinds
