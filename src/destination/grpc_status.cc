/*
 * Turns the outcome of a finished call into one error value. GrpcDeliveryError begins with a
 * permanent error, lets the table row for the code and protocol overwrite its flags, then lets a
 * delay found by RetryDelay adjust the result. The order matters: the size-limit check returns
 * before both of those steps, so such a refusal keeps the permanent default whatever the table or
 * the details say. Calls share only the constant table.
 */
#include "src/destination/grpc_status.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "src/base/strings.h"
#include "src/destination/error.h"

namespace quorvane::destination {
namespace {

// Packs two answers into one value: whether to retry, and whether credentials are the cause.
// GrpcDeliveryError unpacks both by comparison, so a new enumerator has to be placed in each of
// them.
enum Flag : uint8_t { kRetry, kPermanent, kRetryAuth, kPermanentAuth };

struct CodeRow {
  std::string_view name;
  Flag vector;
  Flag otlp;
};

// Indexed by code, 0 unused.
constexpr std::array<CodeRow, 17> kCodes = {{
    {"OK", kPermanent, kPermanent},
    {"Canceled", kRetry, kRetry},
    {"Unknown", kRetry, kPermanent},
    {"InvalidArgument", kPermanent, kPermanent},
    {"DeadlineExceeded", kRetry, kRetry},
    {"NotFound", kPermanent, kPermanent},
    {"AlreadyExists", kPermanent, kPermanent},
    {"PermissionDenied", kRetryAuth, kPermanentAuth},
    {"ResourceExhausted", kRetry, kPermanent},
    {"FailedPrecondition", kPermanent, kPermanent},
    {"Aborted", kRetry, kRetry},
    {"OutOfRange", kRetry, kRetry},
    {"Unimplemented", kPermanent, kPermanent},
    {"Internal", kRetry, kPermanent},
    {"Unavailable", kRetry, kRetry},
    {"DataLoss", kRetry, kRetry},
    {"Unauthenticated", kRetryAuth, kPermanentAuth},
}};

// Must stay the index of the "ResourceExhausted" row in kCodes.
constexpr int kResourceExhausted = 8;
constexpr std::string_view kRetryInfoType =
    "type.googleapis.com/google.rpc.RetryInfo";

// The largest valid, non-negative delay of the RetryInfo details, if any.
std::optional<std::chrono::nanoseconds> RetryDelay(std::string_view details) {
  if (details.empty()) return std::nullopt;
  google::rpc::Status status;
  // Details that do not parse count as no delay; the status code alone then decides.
  if (!status.ParseFromArray(details.data(), static_cast<int>(details.size())))
    return std::nullopt;
  std::optional<std::chrono::nanoseconds> best;
  for (const google::protobuf::Any& any : status.details()) {
    if (any.type_url() != kRetryInfoType) continue;
    google::rpc::RetryInfo info;
    if (!any.UnpackTo(&info) || !info.has_retry_delay()) continue;
    const int64_t s = info.retry_delay().seconds();
    const int32_t n = info.retry_delay().nanos();
    // Valid: within ±10000 years, nanos within a second and of the
    // seconds' sign. Negative delays are passed over.
    constexpr int64_t kMaxSeconds = 315'576'000'000;
    if (s < 0 || n < 0 || s > kMaxSeconds || n > 999'999'999) continue;
    // The cap comes before the conversion because valid delays exceed what 64-bit nanoseconds
    // hold: 315,576,000,000 s becomes 9,223,372,035 s. The one second held back leaves room for
    // adding n without overflow.
    const std::chrono::nanoseconds d =
        std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::duration<int64_t>(std::min<int64_t>(
                s, std::chrono::nanoseconds::max().count() / 1'000'000'000 -
                       1))) +
        std::chrono::nanoseconds(n);
    if (!best || d > *best) best = d;
  }
  return best;
}

}  // namespace

base::Error GrpcDeliveryError(int code, std::string_view message,
                              std::string_view details, bool otlp) {
  if (code == 0) return base::Error();
  const bool known = code > 0 && code < static_cast<int>(kCodes.size());
  // A code outside the table, such as 17, is reported as "Code(17)" and keeps this permanent
  // default, without the auth mark.
  Error e{
      .message = "gRPC 投递失败：" +
                 (known ? std::string(kCodes[code].name)
                        : "Code(" + std::to_string(code) + ")"),
      .permanent = true,
  };
  if (code == kResourceExhausted) {
    const std::string lower = base::ToLower(message);
    if (lower.find("received message larger than max") != std::string::npos ||
        lower.find("received message after decompression larger than max") !=
            std::string::npos) {
      e.message = std::string(kGRPCTooLarge);
      return NewError(std::move(e));
    }
  }
  if (known) {
    const Flag f = otlp ? kCodes[code].otlp : kCodes[code].vector;
    e.permanent = f == kPermanent || f == kPermanentAuth;
    e.auth = f == kRetryAuth || f == kPermanentAuth;
  }
  // A delay of zero counts too, since only its presence is tested. For OTLP it turns
  // ResourceExhausted from permanent into retryable; any other permanent code stays permanent and
  // merely carries the delay.
  if (std::optional<std::chrono::nanoseconds> delay = RetryDelay(details)) {
    if (code == kResourceExhausted) e.permanent = false;
    e.retry_after = std::max(e.retry_after, *delay);
  }
  return NewError(std::move(e));
}

}  // namespace quorvane::destination
