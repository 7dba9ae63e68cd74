/*
 * Answers the service's destination test with a fixed reply and passes any other body on whole as
 * one ndjson batch.
 */
#include "src/source/kinds/cloudflare_logpush.h"

#include <optional>
#include <string>
#include <utility>

#include "src/base/strings.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {

PushResult CloudflareLogpushPush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  // The service's destination test posts this object and expects "ok".
  if (base::TrimSpace(*body) == R"({"content":"tests"})") {
    return PushResult{R"({"ok":true})", base::Error()};
  }
  model::Batch& b = call.out.emplace_back();
  b.format = "ndjson";
  // The body goes on unparsed, so a malformed line is not noticed here.
  b.data = std::move(*body);
  return PushResult{std::nullopt, base::Error()};
}

}  // namespace quorvane::source::kinds
