#pragma once

// AWS CloudWatch Logs: log events of a log stream.

#include <span>
#include <vector>

#include "src/aws/client.h"
#include "src/destination/kind.h"

namespace quorvane::destination::kinds::aws_cloudwatch_logs {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
base::Error Probe(const SendCall& call);
void Diagnose(const kind::ProbeCall& call);
// The puts of a branch: events sorted by time, cut by the service's count,
// size and 24-hour span limits. Errors: a point that cannot be one event.
base::Result<std::vector<std::vector<aws::LogEvent>>> Batches(
    std::span<const point::Point> points);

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
    .send = aws_cloudwatch_logs::Send,
    .probe = aws_cloudwatch_logs::Diagnose,
    .cloud_check = aws_cloudwatch_logs::Probe,
};

}  // namespace quorvane::destination::kinds
