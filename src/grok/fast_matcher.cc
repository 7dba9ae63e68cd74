#include "src/grok/fast_matcher.h"

#include <algorithm>

namespace quorvane::grok {

int64_t FastPathBudget(size_t line_size, int64_t budget_steps) {
  // Lines long enough to hit the cap on their own are cut short first, so
  // the product cannot overflow.
  if (line_size >= static_cast<size_t>(kMaxMatchBudget / 16)) {
    return kMaxMatchBudget;
  }
  const int64_t steps = std::clamp<int64_t>(budget_steps, 1, kMaxMatchBudget);
  const int64_t budget =
      16 * static_cast<int64_t>(line_size) + 96 * steps + 2048;
  return std::min(budget, kMaxMatchBudget);
}

FastMatcherRef BuildStructuredFastMatcher(std::string_view,
                                          const PatternStorageIface&,
                                          const CompiledRegexpMeta&) {
  return nullptr;
}

}  // namespace quorvane::grok
