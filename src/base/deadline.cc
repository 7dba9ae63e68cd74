/*
 * Turns a context's deadline into a bounded timeout.
 */
#include "src/base/deadline.h"

#include <algorithm>
#include <optional>

namespace quorvane::base {

std::chrono::milliseconds TimeLeft(const Context& ctx,
                                   std::chrono::milliseconds cap) {
  std::optional<Context::TimePoint> deadline = ctx.Deadline();
  if (!deadline) return cap;
  // Rounding up keeps a remaining 0.4 ms from becoming 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      *deadline - std::chrono::steady_clock::now());
  // std::clamp requires cap to be at least 0.
  return std::clamp(left, std::chrono::milliseconds(0), cap);
}

}  // namespace quorvane::base
