/*
 * Describes the S3 kind as a compile-time constant whose hooks point at the two functions declared
 * before it.
 */
#pragma once

// AWS S3: objects in a bucket.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::aws_s3 {

SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::aws_s3

namespace quorvane::destination::kinds {

// No schemes are listed, so http and https apply, and the send window keeps its default of one
// branch at a time.
inline constexpr Kind kAwsS3{
    .row = {"aws_s3",
            "AWS S3",
            "对象存储",
            "*",
            "region,bucket",
            {kind::Text("region", "us-east-1"),
             kind::Text("key_prefix", "quorvane/"),
             kind::Text("encoding", "ndjson"),
             kind::Text("compression", "gzip")}},
    .family = Family::kCloud,
    .gzip = true,
    .send = aws_s3::Send,
    .probe = aws_s3::Probe,
};

}  // namespace quorvane::destination::kinds
