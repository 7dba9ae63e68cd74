#pragma once

// The source kind `logstash`: a Beats protocol receiver.

#include <functional>
#include <string_view>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/io.h"
#include "src/model/model.h"
#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Reads Beats frames from `in` at compression depth `depth` until the
// stream ends (base::ErrEOF) or fails: each data frame's batch goes to
// `emit`, and once that succeeds its acknowledgement to `ack`.
base::Error ReadBeats(base::Reader& in, int depth,
                      const std::function<base::Error(model::Batch)>& emit,
                      const std::function<base::Error(std::string_view)>& ack);

base::Error RunLogstash(Adapter& adapter, const base::Context& ctx);

inline constexpr Kind kLogstash{
    .row =
        {
            .type = "logstash",
            .name = "Logstash / Beats",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "address",
            .defaults = {Text("address", "127.0.0.1:5044")},
            .mode = kModeListen,
        },
    .run = RunLogstash,
};

}  // namespace quorvane::source::kinds
