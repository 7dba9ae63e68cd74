/*
 * Declares the Cloud Storage functions and binds them, with the type name and settings, into one
 * compile-time descriptor.
 */
#pragma once

// GCP Cloud Storage: objects in a bucket.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::gcp_cloud_storage {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
base::Error Probe(const SendCall& call);
void Diagnose(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::gcp_cloud_storage

namespace quorvane::destination::kinds {

// Mind the crossed names: `.probe` takes Diagnose, which receives a kind::ProbeCall, while the
// function named Probe receives a SendCall and goes into `.cloud_check`.
inline constexpr Kind kGcpCloudStorage{
    .row = {"gcp_cloud_storage",
            "GCP Cloud Storage",
            "对象存储",
            "*",
            "bucket",
            {kind::Text("key_prefix", "quorvane/"),
             kind::Text("encoding", "ndjson"),
             kind::Text("compression", "gzip")}},
    .family = Family::kCloudDestination,
    .gzip = true,
    .early = &gcp_cloud_storage::Check,
    .send = gcp_cloud_storage::Send,
    .probe = gcp_cloud_storage::Diagnose,
    .cloud_check = gcp_cloud_storage::Probe,
};

}  // namespace quorvane::destination::kinds
