/*
 * Binds the bulk sender to a compile-time Kind entry with gzip on. It has no check or probe slot
 * set, and its defaults are index quorvane and the index action.
 */
#pragma once

// Elasticsearch: the bulk API.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::elasticsearch {

SendResult Send(const SendCall& call);
}  // namespace quorvane::destination::kinds::elasticsearch

namespace quorvane::destination::kinds {

inline constexpr Kind kElasticsearch{
    .row = {"elasticsearch",
            "Elasticsearch",
            "搜索与分析",
            "*",
            "url,index",
            {kind::Text("index", "quorvane"),
             kind::Text("bulk_action", "index")}},
    .family = Family::kHTTP,
    .gzip = true,
    .send = &elasticsearch::Send,
};

}  // namespace quorvane::destination::kinds
