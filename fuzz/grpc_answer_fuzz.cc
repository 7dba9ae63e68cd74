// Fuzzes what the gRPC destinations read of a peer's answer: the status
// details of a failed call (RetryInfo delays) and the partial success of an
// OTLP export response. Neither crashes; a failed call always gives a
// delivery error with a non-negative delay, and no call is an error only
// with a failing code.
//
// The first byte picks the status code (low five bits) and the kind (high
// bit); the rest is both the status message and its details, and the export
// response of every category.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/destination/error.h"
#include "src/destination/grpc_status.h"
#include "src/otlp/encode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // gRPC bounds both the details (metadata) and the response (receive
  // limit); the parsers bound nesting themselves.
  if (size < 1 || size > (64 << 10)) return 0;
  const int code = data[0] & 0x1f;
  const bool otlp = (data[0] & 0x80) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const quorvane::base::Error err =
      quorvane::destination::GrpcDeliveryError(code, rest, rest, otlp);
  if (code == 0) {
    if (!err.ok()) std::abort();
  } else {
    const quorvane::destination::Error* e =
        quorvane::destination::AsError(err);
    if (e == nullptr || e->retry_after.count() < 0) std::abort();
    if (e->message == quorvane::destination::kGRPCTooLarge && !e->permanent) {
      std::abort();
    }
  }
  for (std::string_view category : {"metric", "logging", "tracing", "object"}) {
    (void)quorvane::otlp::Rejected(category, rest);
  }
  return 0;
}
