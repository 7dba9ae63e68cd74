#pragma once

// The source kind `okta`: the system log API, polled from its stored cursor.

#include <string>

#include "src/source/kind.h"
#include "src/source/poll.h"

namespace quorvane::source::kinds {

base::Error OktaSample(SnapshotRead& read);

// One page from the stored cursor (else "url"), emitted with the next
// link as the cursor after it.
base::Error OktaFetch(Adapter& adapter, const base::Context& ctx,
                      HttpClient& client);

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
    .poll_token_scheme = "SSWS ",
    .run = &PollHTTP,
    .sample = &OktaSample,
    .fetch = &OktaFetch,
    .cursor_key = &OktaCursorKey,
};

}  // namespace quorvane::source::kinds
