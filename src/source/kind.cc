#include "src/source/kind.h"

#include <fmt/format.h>

#include "src/source/push.h"
#include "src/source/registry.h"

namespace quorvane::source {

base::Error NoRunAdapter(std::string_view type) {
  // The families arrive kind by kind; until a kind has one, its runner
  // shows the error state and retries.
  return base::Error::New(fmt::format("Source {} 没有运行适配器", type));
}

base::Error NoPushDecoder(std::string_view type) {
  if (KindOf(type).row.mode == kModePush) return ErrPushKindPending;
  return base::Error::New(fmt::format("{} 不支持 HTTP 接入", type));
}

std::string_view TokenScheme(const Kind& kind) {
  return kind.poll_token_scheme.empty() ? std::string_view("Bearer ")
                                        : kind.poll_token_scheme;
}

}  // namespace quorvane::source
