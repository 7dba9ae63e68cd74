#pragma once

// The source kind `syslog`: a syslog receiver over TCP or UDP, RFC 5424 and
// RFC 3164 records, octet-counted frames or lines on TCP.

#include <array>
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

// The eight groups of the RFC 5424 form (priority, time stamp, host, app,
// process, message id, structured data, message; the message empty when
// absent), read by hand; false when the record is not of that form.
// MatchRfc5424Pattern reads them with the pattern the form is defined by:
// the two agree on every record.
using Rfc5424Groups = std::array<std::string_view, 8>;
bool MatchRfc5424(std::string_view record, Rfc5424Groups* g);
bool MatchRfc5424Pattern(std::string_view record, Rfc5424Groups* g);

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
