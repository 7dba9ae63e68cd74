#include "src/source/cursor_key.h"

#include "src/source/kind.h"
#include "src/source/registry.h"

namespace quorvane::source {

std::string CursorKey(const model::Flow& flow) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.cursor_key == nullptr) return {};
  return kind.cursor_key(flow.source.config);
}

}  // namespace quorvane::source
