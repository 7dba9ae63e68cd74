#pragma once

// OpenSearch: the bulk API.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::opensearch {
}  // namespace quorvane::destination::kinds::opensearch

namespace quorvane::destination::kinds {

inline constexpr Kind kOpensearch{
    .row = {"opensearch",
            "OpenSearch",
            "搜索与分析",
            "*",
            "url,index",
            {kind::Text("index", "quorvane"),
             kind::Text("bulk_action", "index")}},
    .family = Family::kHTTP,
    .gzip = true,
};

}  // namespace quorvane::destination::kinds
