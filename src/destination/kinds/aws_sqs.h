/*
 * Binds the SQS check, send and probe functions to a compile-time Kind entry. The entry also names
 * region and queue_url and carries the default region and encoding, so changing a signature here
 * must keep matching the entry's function slots.
 */
#pragma once

// AWS SQS: messages sent to a queue.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::aws_sqs {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::aws_sqs

namespace quorvane::destination::kinds {

inline constexpr Kind kAwsSqs{
    .row = {"aws_sqs",
            "AWS SQS",
            "消息系统",
            "*",
            "region,queue_url",
            {kind::Text("region", "us-east-1"),
             kind::Text("encoding", "ndjson")}},
    .family = Family::kCloud,
    .late = &aws_sqs::Check,
    .send = aws_sqs::Send,
    .probe = aws_sqs::Probe,
};

}  // namespace quorvane::destination::kinds
