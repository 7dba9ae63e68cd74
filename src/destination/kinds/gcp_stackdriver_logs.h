#pragma once

// GCP Cloud Logging: log entries of a log.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::gcp_stackdriver_logs {

base::Error Check(const model::Destination& d);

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
};

}  // namespace quorvane::destination::kinds
