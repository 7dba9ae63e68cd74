/*
 * Declares the Pub/Sub functions and binds them into the kind's compile-time descriptor.
 */
#pragma once

// GCP Pub/Sub: messages published to a topic.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::gcp_pubsub {

SendResult Send(const SendCall& call);
base::Error Probe(const SendCall& call);
void Diagnose(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::gcp_pubsub

namespace quorvane::destination::kinds {

// Sets no `.early` check and uses Family::kCloud, where the storage and logging kinds have a Check
// and use Family::kCloudDestination.
inline constexpr Kind kGcpPubsub{
    .row = {"gcp_pubsub",
            "GCP Pub/Sub",
            "云服务",
            "*",
            "project,topic",
            {kind::Text("encoding", "ndjson")}},
    .family = Family::kCloud,
    .send = gcp_pubsub::Send,
    .probe = gcp_pubsub::Diagnose,
    .cloud_check = gcp_pubsub::Probe,
};

}  // namespace quorvane::destination::kinds
