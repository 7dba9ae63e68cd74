#pragma once

// The source kind `dnstap`: DNS servers' query and response logs over a
// bidirectional Frame Streams connection, one JSON batch per message.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/source/kind.h"

namespace quorvane::source {
class FsConn;
}  // namespace quorvane::source

namespace quorvane::source::kinds {

inline constexpr std::string_view kDnstapContentType = "protobuf:dnstap.Dnstap";
// A data frame must fit in the receiver's buffer of 96 KiB.
inline constexpr size_t kDnstapFrameBytes = 98304;
inline constexpr int kDnstapHandshakeMillis = 10000;

// One data frame as its batch's data: the message in the protobuf JSON
// mapping (lower camel case names, bytes in base64, enumerations by name,
// 64-bit integers as strings, absent fields left out).
base::Result<std::string> DnstapJson(std::string_view frame);

// Serves one connection: handshake, then a batch per data frame until STOP
// (base::ErrEOF) or the first error. `handshake_millis` bounds the
// handshake's reads and the control frames written.
base::Error DnstapServe(Adapter& adapter, const base::Context& ctx,
                        FsConn& conn, int handshake_millis);

base::Error RunDnstap(Adapter& adapter, const base::Context& ctx);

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
    .run = RunDnstap,
};

}  // namespace quorvane::source::kinds
