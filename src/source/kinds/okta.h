#pragma once

// The source kind `okta`: the system log API, polled from its stored cursor.

#include <string>

#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error OktaSample(SnapshotRead& read);

std::string OktaCursorKey(const model::ConfigMap& config);

inline constexpr Kind kOkta{
    .row =
        {
            .type = "okta",
            .name = "Okta System Logs",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "url,token",
            .defaults = {Int("interval_seconds", 30)},
            .mode = kModePull,
        },
    .probe_token_scheme = "SSWS ",
    .sample = &OktaSample,
    .cursor_key = &OktaCursorKey,
};

}  // namespace quorvane::source::kinds
