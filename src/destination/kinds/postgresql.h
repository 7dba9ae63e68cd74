#pragma once

// PostgreSQL: row inserts.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::postgresql {

base::Error Check(const model::Destination& d);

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
};

}  // namespace quorvane::destination::kinds
