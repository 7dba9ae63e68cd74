#pragma once

// The source kind `vector`: the Vector event protocol over gRPC.

#include <string_view>
#include <vector>

#include "src/source/kind.h"

namespace event {
class Metric;
}  // namespace event

namespace quorvane::point {
class Point;
}  // namespace quorvane::point

namespace quorvane::source::kinds {

// Serves the Vector service on "address" until `ctx` ends: each push is
// converted whole, then stored as one batch per category before its reply.
base::Error VectorRun(Adapter& adapter, const base::Context& ctx);

// The points of one metric event; an error text names what is malformed.
base::Result<std::vector<point::Point>> VectorMetric(
    const ::event::Metric& metric);

inline constexpr Kind kVector{
    .row =
        {
            .type = "vector",
            .name = "Vector",
            .group = kGroupNetwork,
            .signals = kSignalsThree,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:6001")},
            .mode = kModeListen,
        },
    .run = &VectorRun,
};

}  // namespace quorvane::source::kinds
