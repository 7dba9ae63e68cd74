#pragma once

// The source kind `splunk_hec`: event-collector senders (the decoder is hec.h).

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult SplunkHecPush(PushCall& call);

inline constexpr Kind kSplunkHec{
    .row =
        {
            .type = "splunk_hec",
            .name = "Splunk HEC",
            .group = kGroupNetwork,
            .signals = kSignalsLogging,
            .required = "token",
            .mode = kModePush,
        },
    .token_scheme = "Splunk ",
    .push = &SplunkHecPush,
};

}  // namespace quorvane::source::kinds
