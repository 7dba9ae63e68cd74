#pragma once

// PostgreSQL: row inserts.

#include <string>
#include <string_view>

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::postgresql {

// The permanent failure of a table setting that is not dotted identifiers.
inline constexpr std::string_view kInvalidTable = "PostgreSQL 表名无效";
// The permanent failure of a field no JSONB value can hold.
inline constexpr std::string_view kUnfitFloat =
    "PostgreSQL JSONB 无法存放 NaN 或无穷大的浮点数";

base::Error Check(const model::Destination& d);
SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

// The statements for a valid table setting.
std::string CreateStatement(std::string_view table);
std::string InsertStatement(std::string_view table);

}  // namespace quorvane::destination::kinds::postgresql

namespace quorvane::destination::kinds {

inline constexpr Kind kPostgresql{
    .row = {"postgresql",
            "PostgreSQL",
            "数据库",
            "*",
            "url,table",
            {kind::Text("table", "quorvane")}},
    .family = Family::kDatabase,
    .schemes = {"postgres", "postgresql"},
    .late = &postgresql::Check,
    .send = postgresql::Send,
    .probe = &postgresql::Probe,
};

}  // namespace quorvane::destination::kinds
