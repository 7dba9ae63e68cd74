#pragma once

// The source kind `fluent`: a Fluent Forward receiver.

#include <optional>
#include <vector>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/point/point.h"
#include "src/source/kind.h"
#include "src/source/msgpack.h"

namespace quorvane::source::kinds {

// What one Forward frame gives: its points in entry order, and the chunk
// to acknowledge when the sender asked for one.
struct FluentFrame {
  std::vector<point::Point> points;
  std::optional<MsgValue> chunk;
};

base::Result<FluentFrame> FluentFramePoints(const MsgValue& frame);

// The acknowledgement of `chunk`: the map {"ack": chunk}.
std::string FluentAck(const MsgValue& chunk);

base::Error RunFluent(Adapter& adapter, const base::Context& ctx);

inline constexpr Kind kFluent{
    .row =
        {
            .type = "fluent",
            .name = "Fluent Forward",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:24224")},
            .mode = kModeListen,
        },
    .run = RunFluent,
};

}  // namespace quorvane::source::kinds
