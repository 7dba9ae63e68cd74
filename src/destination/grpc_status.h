#pragma once

// How a failed gRPC call becomes a delivery error: the status code decides
// whether the engine retries, waits for credentials or gives up, differently
// for OTLP collectors and Vector peers; a RetryInfo detail sets the delay.
//
// Thread-safety: pure functions.

#include <string_view>

#include "src/base/error.h"

namespace quorvane::destination {

// A message refused by a size limit, by either side.
inline constexpr std::string_view kGRPCTooLarge = "gRPC 消息超过接收上限";

// The delivery error of a call that ended with status `code` (0: none, no
// error), its message and its serialised google.rpc.Status details (empty
// when none). `otlp` picks the OTLP collectors' flags over Vector's.
base::Error GrpcDeliveryError(int code, std::string_view message,
                              std::string_view details, bool otlp);

}  // namespace quorvane::destination
