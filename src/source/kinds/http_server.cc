/*
 * Passes the whole pushed body to the adapter's RawBatch and queues the batch it returns; a failed
 * body read returns its error and queues nothing.
 */
#include "src/source/kinds/http_server.h"

#include <optional>
#include <string>
#include <utility>

#include "src/source/adapter.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {

PushResult HttpServerPush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  call.out.push_back(call.adapter.RawBatch(std::move(*body)));
  return PushResult{std::nullopt, base::Error()};
}

}  // namespace quorvane::source::kinds
