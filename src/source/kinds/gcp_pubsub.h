#pragma once

// The source kind `gcp_pubsub`: a Google Pub/Sub subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error GcpPubsubPrepare(const base::Context& ctx,
                             const model::ConfigMap& config,
                             const Platform& platform);

inline constexpr Kind kGcpPubsub{
    .row =
        {
            .type = "gcp_pubsub",
            .name = "GCP Pub/Sub",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "project,subscription",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .prepare = &GcpPubsubPrepare,
};

}  // namespace quorvane::source::kinds
