#pragma once

// Vossmere, the gateway: every branch posted to its category's write path.
//
//   POST <destination URL, path without trailing '/'><category write path>
//        ?<the URL's own query with token=<destination token>, keys sorted>
//   Content-Type: application/protobuf; proto=com.vendelor.Point
//   Content-Encoding: gzip
//   User-Agent: quorvane/0.1.0
//   <every string member of the "headers" setting, canonical name, replacing>
//   <the point list, gzip-compressed>
//
// The URL carries the token: no error text and no log line ever holds the
// URL, its query or a header. Gateway writes of points may arrive in any
// order, so a lane keeps several in flight; without settings the gateway
// shares the engine's client.
//
// Thread-safety: PostWith and Deliver may run on any number of threads.

#include <string_view>

#include "src/base/context.h"
#include "src/destination/kind.h"
#include "src/model/model.h"
#include "src/transport/http_client.h"

namespace quorvane::destination::kinds::vossmere {

inline constexpr std::string_view kGatewayContentType =
    "application/protobuf; proto=com.vendelor.Point";
inline constexpr std::string_view kUserAgent = "quorvane/0.1.0";
// The most of a gateway answer's body that is read before it is closed.
inline constexpr size_t kGatewayReadBytes = 4096;

// The request of a branch, without its body. Errors: a URL that does not
// parse (its text kept out of the error), a category that is not processed.
base::Result<transport::HttpRequest> GatewayRequest(
    std::string_view category, const model::Destination& destination);

// Posts `body` (a point list in the protobuf encoding) of `category` with
// `client`. The status with no error for 2xx and 413; otherwise the status
// with the delivery error "Vossmere HTTP <status>" (permanent for 4xx but
// 401, 403, 408 and 429; auth for 401 and 403); "Vossmere 网络请求失败" (a
// plain error) when no answer came.
SendResult PostWith(const base::Context& ctx, std::string_view category,
                    std::string_view body, transport::HttpClient& client,
                    const model::Destination& destination);

// The kind's delivery: PostWith over the call's client.
SendResult Deliver(const SendCall& call);
kind::Headers ProbeHeaders(const base::json::Value& config);

}  // namespace quorvane::destination::kinds::vossmere

namespace quorvane::destination::kinds {

inline constexpr Kind kVossmere{
    .row = {"vossmere", "Vossmere", "观测平台", "*", "url,token", {}},
    .family = Family::kNone,
    .send_window = kMaxSendWindow,
    .shares_client = true,
    .deliver = &vossmere::Deliver,
    .probe_headers = &vossmere::ProbeHeaders,
    .probe_token_in_query = true,
};

}  // namespace quorvane::destination::kinds
