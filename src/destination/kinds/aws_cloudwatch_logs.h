#pragma once

// AWS CloudWatch Logs: log events of a log stream.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::aws_cloudwatch_logs {

base::Error Check(const model::Destination& d);

}  // namespace quorvane::destination::kinds::aws_cloudwatch_logs

namespace quorvane::destination::kinds {

inline constexpr Kind kAwsCloudwatchLogs{
    .row = {"aws_cloudwatch_logs",
            "AWS CloudWatch Logs",
            "云服务",
            "logging",
            "region,log_group_name,log_stream_name",
            {kind::Text("region", "us-east-1"),
             kind::Text("log_group_name", "/tarnlet/logs"),
             kind::Text("log_stream_name", "tarnlet")}},
    .family = Family::kCloudDestination,
    .early = &aws_cloudwatch_logs::Check,
};

}  // namespace quorvane::destination::kinds
