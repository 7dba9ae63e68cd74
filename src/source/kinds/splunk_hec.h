#pragma once

// The source kind `splunk_hec`: event-collector senders (the decoder is hec.h).

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult SplunkHecPush(PushCall& call);

inline constexpr Kind kSplunkHec{
    .type = "splunk_hec",
    .name = "Splunk HEC",
    .group = kGroupNetwork,
    .mode = kModePush,
    .signals = kSignalsLogging,
    .required = "token",
    .push = &SplunkHecPush,
};

}  // namespace quorvane::source::kinds
