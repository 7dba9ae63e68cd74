/*
 * Turns one pushed request body into a single JSON batch through HecRecords, returning the first
 * error in place of the success reply.
 */
#include "src/source/kinds/splunk_hec.h"

#include <optional>
#include <string>
#include <utility>

#include "src/source/hec.h"
#include "src/source/push.h"

namespace quorvane::source::kinds {

PushResult SplunkHecPush(PushCall& call) {
  base::Result<std::string> body = call.Body();
  if (!body.ok()) return PushResult{std::nullopt, body.error()};
  base::Result<std::string> records = HecRecords(*body);
  if (!records.ok()) return PushResult{std::nullopt, records.error()};
  // The batch is added after both steps succeed, so neither error return adds one.
  model::Batch& b = call.out.emplace_back();
  b.format = "json";
  b.data = std::move(*records);
  return PushResult{R"({"text":"Success","code":0})", base::Error()};
}

}  // namespace quorvane::source::kinds
