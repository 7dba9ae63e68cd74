#pragma once

// The source kind `kafka`: a consumer group of Kafka topics.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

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
    .probe = &KafkaProbe,
};

}  // namespace quorvane::source::kinds
