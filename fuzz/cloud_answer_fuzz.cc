// Fuzzes the readers of cloud service answers: the AWS error decoder (S3's
// XML documents, the JSON services' bodies), the CloudWatch Logs put and
// describe answers, the SQS receive and queue attribute answers, and the
// Azure error code. None may crash, and what they
// keep is bounded whatever the body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/aws/client.h"
#include "src/aws/error.h"
#include "src/azure/blob.h"

namespace {

constexpr size_t kMaxInput = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  quorvane::transport::HttpResponse resp{.status = 400, .headers = {},
                                         .body = body};
  const quorvane::aws::ApiError e = quorvane::aws::DecodeError(resp);
  if (e.code.size() > quorvane::aws::kMaxMessage ||
      e.message.size() > quorvane::aws::kMaxMessage) {
    std::abort();
  }
  (void)quorvane::aws::DecodePutLogEvents(body);
  (void)quorvane::aws::DecodeLogStreams(body);
  auto messages = quorvane::aws::DecodeReceiveMessage(body);
  if (messages.ok()) {
    for (const auto& m : *messages) {
      if (m.receipt_handle.empty() || m.body.size() > size) std::abort();
    }
  }
  (void)quorvane::aws::DecodeQueueAttributes(body);
  if (quorvane::azure::DecodeErrorCode(resp).size() > 128) std::abort();
  return 0;
}
