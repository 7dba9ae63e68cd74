#pragma once

// The source kind `aws_s3`: the S3 objects an SQS queue's notices name.

#include "src/source/kind.h"
#include "src/source/kinds/aws_sqs.h"

namespace quorvane::source::kinds {

inline constexpr Kind kAwsS3{
    .row =
        {
            .type = "aws_s3",
            .name = "AWS S3 + SQS",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "queue_url,region",
            .defaults = {Text("format", "ndjson")},
            .mode = kModeConsume,
        },
    .shared_input = true,
    .prepare = &PrepareAws,
};

}  // namespace quorvane::source::kinds
