/*
 * Sends a branch as one OTLP export request over HTTP. Send hands Build and ReadAnswer to the
 * shared HTTP sender: the first fills in the path, body and content type, the second decides
 * whether the collector took everything.
 */
#include "src/destination/kinds/opentelemetry_http.h"

#include <fmt/format.h>

#include <utility>

#include "src/base/clock.h"
#include "src/destination/error.h"
#include "src/destination/http_family.h"
#include "src/otlp/encode.h"

namespace quorvane::destination::kinds::opentelemetry_http {
namespace {

base::Error Build(const SendCall& call, HttpParts* parts) {
  QV_ASSIGN_OR_RETURN(
      otlp::EncodedRequest req,
      otlp::Encode(call.category, call.points,
                   base::UnixNanos(base::SystemClock().WallNow())));
  // Added to the configured URL, so the signal metrics gives a path ending in /v1/metrics.
  AppendPath(&parts->url, fmt::format("/v1/{}", req.signal));
  parts->body = std::move(req.body);
  parts->content_type = "application/x-protobuf";
  return base::Error();
}

}  // namespace

base::Error ReadAnswer(const SendCall& call, std::string_view answer) {
  QV_ASSIGN_OR_RETURN(int64_t rejected, otlp::Rejected(call.category, answer));
  // A count of 0 is full success, while 3 gives PartialRejection(3).
  if (rejected > 0) return PartialRejection(rejected);
  return base::Error();
}

SendResult Send(const SendCall& call) {
  return SendHTTP(call, HttpKind{.build = &Build, .read = &ReadAnswer, .otlp = true});
}

}  // namespace quorvane::destination::kinds::opentelemetry_http
