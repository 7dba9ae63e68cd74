/*
 * Ties the Kafka check, send and probe functions into a compile-time entry of the message family,
 * with ndjson as the default encoding.
 */
#pragma once

// Kafka: records produced to a topic.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::kafka {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

}  // namespace quorvane::destination::kinds::kafka

namespace quorvane::destination::kinds {

// Neither gzip nor probe_headers is named, so both keep the defaults that Kind gives them.
inline constexpr Kind kKafka{
    .row = {"kafka",
            "Kafka",
            "消息系统",
            "*",
            "brokers,topic",
            {kind::Text("encoding", "ndjson"), kind::Text("acks", "all")}},
    .family = Family::kMessages,
    .late = &kafka::Check,
    .send = kafka::Send,
    .probe = &kafka::Probe,
};

}  // namespace quorvane::destination::kinds
