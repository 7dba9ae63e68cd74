#pragma once

// MongoDB: document inserts.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::mongodb {
}  // namespace quorvane::destination::kinds::mongodb

namespace quorvane::destination::kinds {

inline constexpr Kind kMongodb{
    .row = {"mongodb",
            "MongoDB",
            "数据库",
            "*",
            "url,database,collection",
            {kind::Text("database", "quorvane"),
             kind::Text("collection", "events")}},
    .family = Family::kDatabase,
    .schemes = {"mongodb", "mongodb+srv"},
};

}  // namespace quorvane::destination::kinds
