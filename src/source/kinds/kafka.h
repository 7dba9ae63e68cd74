#pragma once

// The source kind `kafka`: a consumer group of Kafka topics.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Consumes "topics" as a member of the group "group_id" until the poll, an
// emit or a commit fails, or `ctx` ends; a record's offset is committed
// only after Raw has stored it.
base::Error KafkaRun(Adapter& adapter, const base::Context& ctx);
void KafkaProbe(const kind::ProbeCall& call);

inline constexpr Kind kKafka{
    .row =
        {
            .type = "kafka",
            .name = "Kafka",
            .group = kGroupMessaging,
            .signals = kSignalsLogging,
            .required = "brokers,topics,group_id",
            .defaults = {Text("format", "json"), Text("offset", "latest")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .tls_implied_by_ca = true,
    .run = &KafkaRun,
    .probe = &KafkaProbe,
};

}  // namespace quorvane::source::kinds
