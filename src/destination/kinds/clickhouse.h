/*
 * Binds the ClickHouse check and send functions to a compile-time Kind entry. It sets no probe
 * slot, and its defaults direct rows to table quorvane in database default when those settings are
 * left as they are.
 */
#pragma once

// ClickHouse: inserts over its HTTP interface.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::clickhouse {

SendResult Send(const SendCall& call);

base::Error Check(const model::Destination& d);

}  // namespace quorvane::destination::kinds::clickhouse

namespace quorvane::destination::kinds {

inline constexpr Kind kClickhouse{
    .row = {"clickhouse",
            "ClickHouse",
            "数据库",
            "*",
            "url,table",
            {kind::Text("database", "default"),
             kind::Text("table", "quorvane")}},
    .family = Family::kHTTP,
    .gzip = true,
    .late = &clickhouse::Check,
    .send = &clickhouse::Send,
};

}  // namespace quorvane::destination::kinds
