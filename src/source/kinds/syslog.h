#pragma once

// The source kind `syslog`: a syslog receiver over TCP or UDP, RFC 5424 and
// RFC 3164 records, octet-counted frames or lines on TCP.

#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// The point of one syslog record from `remote`, named "syslog"; a record
// of neither form fails with "Syslog 格式无效".
base::Result<point::Point> SyslogPoint(std::string_view record,
                                       std::string_view remote);

base::Error RunSyslog(Adapter& adapter, const base::Context& ctx);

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
    .run = RunSyslog,
};

}  // namespace quorvane::source::kinds
