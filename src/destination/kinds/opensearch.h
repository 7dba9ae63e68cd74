/*
 * Describes OpenSearch as an HTTP kind with a default index and bulk action.
 */
#pragma once

// OpenSearch: the bulk API.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::opensearch {

// Forwards the call unchanged to the Elasticsearch sender, so a change there affects both kinds.
SendResult Send(const SendCall& call);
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
    .send = &opensearch::Send,
};

}  // namespace quorvane::destination::kinds
