#pragma once

// MongoDB: document inserts.

#include <string_view>

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::mongodb {

// The permanent failure of a field no BSON value can hold.
inline constexpr std::string_view kUnfitUnsigned =
    "MongoDB 文档无法存放超出 int64 范围的无符号整数";

SendResult Send(const SendCall& call);
void Probe(const kind::ProbeCall& call);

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
    .send = mongodb::Send,
    .probe = &mongodb::Probe,
};

}  // namespace quorvane::destination::kinds
