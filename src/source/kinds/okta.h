#pragma once

// The source kind `okta`: the system log API, polled from its stored cursor.

#include <string>

#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error OktaSample(SnapshotRead& read);

std::string OktaCursorKey(const model::ConfigMap& config);

inline constexpr Kind kOkta{
    .type = "okta",
    .name = "Okta System Logs",
    .group = kGroupCloud,
    .mode = kModePull,
    .signals = kSignalsLogging,
    .required = "url,token",
    .defaults = {Int("interval_seconds", 30)},
    .sample = &OktaSample,
    .cursor_key = &OktaCursorKey,
};

}  // namespace quorvane::source::kinds
