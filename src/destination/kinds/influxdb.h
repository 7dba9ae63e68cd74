/*
 * Declares the InfluxDB send, check and probe-header functions and ties them into a compile-time
 * entry of the HTTP family, with gzip on and v2 as the default API version.
 */
#pragma once

// InfluxDB: line protocol writes, v1 or v2.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::influxdb {

SendResult Send(const SendCall& call);

base::Error Check(const model::Destination& d);
kind::Headers ProbeHeaders(const base::json::Value& config);

}  // namespace quorvane::destination::kinds::influxdb

namespace quorvane::destination::kinds {

// Being inline constexpr, it is one object shared by all includers, so no source file has to
// define it.
inline constexpr Kind kInfluxdb{
    .row = {"influxdb",
            "InfluxDB",
            "数据库",
            "metric",
            "url",
            {kind::Text("api_version", "v2"), kind::Text("org", ""),
             kind::Text("bucket", ""), kind::Text("database", "")}},
    .family = Family::kHTTP,
    .gzip = true,
    .late = &influxdb::Check,
    .send = &influxdb::Send,
    .probe_headers = &influxdb::ProbeHeaders,
};

}  // namespace quorvane::destination::kinds
