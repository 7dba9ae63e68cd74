#pragma once

// The source kind `aws_kinesis_firehose`: the delivery stream's HTTP endpoint
// requests, one batch per record.

#include "src/source/kind.h"

namespace quorvane::source::kinds {

PushResult AwsKinesisFirehosePush(PushCall& call);

inline constexpr Kind kAwsKinesisFirehose{
    .row =
        {
            .type = "aws_kinesis_firehose",
            .name = "AWS Data Firehose",
            .group = kGroupCloud,
            .signals = kSignalsLogging,
            .required = "token",
            .defaults = {Text("format", "ndjson")},
            .mode = kModePush,
        },
    .token_header = "X-Amz-Firehose-Access-Key",
    .push = &AwsKinesisFirehosePush,
};

}  // namespace quorvane::source::kinds
