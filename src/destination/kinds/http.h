/*
 * Declares the functions of the plain HTTP kind and binds them into its compile-time descriptor.
 */
#pragma once

// HTTP: any HTTP endpoint.

#include "src/destination/kind.h"

namespace quorvane::destination::kinds::http {

SendResult Send(const SendCall& call);

bool Forwards(const model::Destination& d);

}  // namespace quorvane::destination::kinds::http

namespace quorvane::destination::kinds {

// `.forwards` is a function, not a flag like `.gzip`, because the answer depends on each
// destination's encoding setting.
inline constexpr Kind kHttp{
    .row = {"http",
            "HTTP",
            "网络协议",
            "*",
            "url",
            {kind::Text("encoding", "ndjson"),
             kind::Text("compression", "none"), kind::Text("method", "POST")}},
    .family = Family::kHTTP,
    .gzip = true,
    .forwards = &http::Forwards,
    .send = &http::Send,
};

}  // namespace quorvane::destination::kinds
