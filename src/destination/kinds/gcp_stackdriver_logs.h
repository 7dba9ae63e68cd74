#pragma once

// GCP Cloud Logging: log entries of a log.

#include <string>

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::gcp_stackdriver_logs {

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
base::Error Probe(const SendCall& call);
void Diagnose(const kind::ProbeCall& call);
// The log name of a destination: "projects/<project>/logs/<log_id>", the
// id escaped as one path segment.
std::string LogName(const base::json::Value& config);
// The severity of a point's entry: its "status" (the first tag of that
// name, overridden by the first key of that name holding text) in upper
// case, "ERR" and "WARN" spelt out, "DEFAULT" when not a severity.
std::string Severity(const point::Point& pt);

}  // namespace quorvane::destination::kinds::gcp_stackdriver_logs

namespace quorvane::destination::kinds {

inline constexpr Kind kGcpStackdriverLogs{
    .row = {"gcp_stackdriver_logs",
            "GCP Cloud Logging",
            "云服务",
            "logging",
            "project,log_id",
            {kind::Text("log_id", "quorvane"),
             kind::Text("resource_type", "global")}},
    .family = Family::kCloudDestination,
    .early = &gcp_stackdriver_logs::Check,
    .send = gcp_stackdriver_logs::Send,
    .probe = gcp_stackdriver_logs::Diagnose,
    .cloud_check = gcp_stackdriver_logs::Probe,
};

}  // namespace quorvane::destination::kinds
