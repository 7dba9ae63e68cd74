#pragma once

// The failure of one AWS request as the service answered it, carried as the
// detail of a base::Error so that callers classify by status and code.
//
// The error text holds the operation, the status, the service's error code
// and its message (cut to kMaxMessage bytes), never the request: no URL,
// header, signature or key.
//
// Thread-safety: plain values and pure functions.

#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/error.h"
#include "src/transport/http_client.h"

namespace quorvane::aws {

inline constexpr size_t kMaxMessage = 512;
// Answers longer than this are not read for an error code.
inline constexpr size_t kMaxErrorBody = 64 << 10;

struct ApiError {
  int status = 0;
  std::string code{};     // e.g. "NoSuchBucket", "ThrottlingException"
  std::string message{};  // the service's own words, cut
};

// The code and message of an error answer: the XML <Error> document of S3
// and the query services, or the JSON {"__type", "message"} body of the
// JSON services, or the x-amzn-ErrorType header. Unreadable bodies give an
// empty code and message.
ApiError DecodeError(const transport::HttpResponse& resp);

// The error of a non-2xx answer to `operation`.
base::Error ResponseError(std::string_view operation,
                          const transport::HttpResponse& resp);

// The ApiError an error is or wraps, or nullptr.
inline const ApiError* AsApiError(const base::Error& err) {
  return base::As<ApiError>(err);
}

}  // namespace quorvane::aws
