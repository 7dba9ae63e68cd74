/*
 * Binds the Azure functions to a compile-time Kind entry. The slot names differ from the function
 * names: Diagnose fills probe, while Probe, which takes a SendCall and returns an error, fills
 * cloud_check. Check sits in the early slot, and the entry supplies the defaults for
 * authentication, key prefix, encoding and compression.
 */
#pragma once

// Azure Blob Storage: blobs in a container.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::azure_blob {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
base::Error Probe(const SendCall& call);
void Diagnose(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::azure_blob

namespace quorvane::destination::kinds {

inline constexpr Kind kAzureBlob{
    .row = {"azure_blob",
            "Azure Blob Storage",
            "对象存储",
            "*",
            "url,container",
            {kind::Text("auth_mode", "default"),
             kind::Text("key_prefix", "quorvane/"),
             kind::Text("encoding", "ndjson"),
             kind::Text("compression", "gzip")}},
    .family = Family::kCloudDestination,
    .gzip = true,
    .early = &azure_blob::Check,
    .send = azure_blob::Send,
    .probe = azure_blob::Diagnose,
    .cloud_check = azure_blob::Probe,
};

}  // namespace quorvane::destination::kinds
