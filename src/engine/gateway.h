#pragma once

// The gateway write: one routed branch posted to the Vossmere gateway.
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
// URL, its query or a header.
//
// Thread-safety: PostWith may run on any number of threads at once.

#include <string_view>

#include "src/base/context.h"
#include "src/destination/sender.h"
#include "src/model/model.h"
#include "src/transport/http_client.h"

namespace quorvane::engine {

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
destination::SendResult PostWith(const base::Context& ctx,
                                 std::string_view category,
                                 std::string_view body,
                                 transport::HttpClient& client,
                                 const model::Destination& destination);

}  // namespace quorvane::engine
