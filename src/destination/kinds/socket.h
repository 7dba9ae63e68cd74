#pragma once

// TCP / UDP Socket: lines over TCP or datagrams over UDP.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::socket {
}  // namespace quorvane::destination::kinds::socket

namespace quorvane::destination::kinds {

inline constexpr Kind kSocket{
    .row = {"socket",
            "TCP / UDP Socket",
            "网络协议",
            "*",
            "address",
            {kind::Text("address", "127.0.0.1:9000"),
             kind::Text("transport", "tcp"), kind::Text("encoding", "ndjson")}},
    .family = Family::kMessages,
    .udp = true,
};

}  // namespace quorvane::destination::kinds
