#pragma once

// The source kind `gcp_pubsub`: a Google Pub/Sub subscriber.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

base::Error GcpPubsubPrepare(const base::Context& ctx,
                             const model::ConfigMap& config,
                             const Platform& platform);
// Pulls the subscription and stores each message as one batch,
// acknowledging it only once stored; a refused message is handed back for
// redelivery about a second apart, and receiving goes on. Ends with the
// context (no error) or a failed pull.
base::Error GcpPubsubRun(Adapter& adapter, const base::Context& ctx);

// The diagnostic probe: whether `subscription` exists in `project`, asked
// with `credentials_json` or the worker's default Google credentials,
// without a proxy; nothing is pulled.
void GcpPubsubProbe(const kind::ProbeCall& call);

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
    .run = &GcpPubsubRun,
    .probe = &GcpPubsubProbe,
};

}  // namespace quorvane::source::kinds
