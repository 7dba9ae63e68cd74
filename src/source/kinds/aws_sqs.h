#pragma once

// The source kind `aws_sqs`: an SQS queue consumer.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

// Static keys must come in pairs; without them the default chain of
// `region` must give credentials. Shared with `aws_s3`.
base::Error PrepareAws(const base::Context& ctx, const model::ConfigMap& config,
                       const Platform& platform);

inline constexpr Kind kAwsSqs{
    .row =
        {
            .type = "aws_sqs",
            .name = "AWS SQS",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "queue_url,region",
            .defaults = {Text("format", "json")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .prepare = &PrepareAws,
};

}  // namespace quorvane::source::kinds
