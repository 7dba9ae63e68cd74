#pragma once

// TCP / UDP Socket: lines over TCP or datagrams over UDP.

#include <memory>
#include <string_view>

#include "src/base/error.h"
#include "src/base/result.h"
#include "src/destination/kind.h"
#include "src/transport/conn.h"
#include "src/transport/tls.h"

namespace quorvane::destination::kinds::socket {

// At most this many bytes fit in one datagram.
inline constexpr size_t kMaxDatagram = 65507;
inline constexpr std::string_view kDatagramTooLarge =
    "UDP 数据点超过 65507 字节";
inline constexpr std::string_view kShortWrite = "socket 未写入完整数据点";

SendResult Send(const SendCall& call);

// The sender's network connection (shared with syslog), dialled under the
// send's context with the `transport`, `address` and `tls` settings when
// the sender holds none; outside a sender it lives in `*scratch`.
base::Result<transport::Conn*> Connect(const SendCall& call,
                                       const transport::TlsSettings& tls,
                                       std::unique_ptr<Connection>* scratch);

// One message's bytes in one write before the send's deadline; over UDP
// at most kMaxDatagram of them.
base::Error WriteMessage(const SendCall& call, transport::Conn& conn,
                         std::string_view bytes);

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
    .send = socket::Send,
};

}  // namespace quorvane::destination::kinds
