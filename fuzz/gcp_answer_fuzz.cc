// Fuzzes the readers of Google answers and credentials: the service error
// body, the publish and pull answers, the token answer and a credentials
// text. None may crash, and what they keep is bounded whatever the input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/gcp/auth.h"
#include "src/gcp/client.h"

namespace {

constexpr size_t kMaxInput = 256 << 10;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string body(reinterpret_cast<const char*>(data), size);
  quorvane::transport::HttpResponse resp{.status = 400, .headers = {},
                                         .body = body};
  const quorvane::gcp::ApiError e = quorvane::gcp::DecodeError(resp);
  if (e.code.size() > quorvane::gcp::kMaxMessage ||
      e.message.size() > quorvane::gcp::kMaxMessage) {
    std::abort();
  }
  (void)quorvane::gcp::DecodePublish(body);
  auto pulled = quorvane::gcp::DecodePull(body);
  if (pulled.ok() && pulled->size() > body.size()) std::abort();
  (void)quorvane::gcp::DecodeTokenAnswer(body);
  (void)quorvane::gcp::ParseCredentials(body);
  return 0;
}
