/*
 * Returns the stub without reading the expressions, so even an invalid one succeeds.
 */
#include "src/grok/filter/filter.h"

namespace quorvane::grok::filter {

base::Result<std::shared_ptr<Filter>> CompileMultiPatternFilter(
    const std::vector<std::string>&) {
  return std::shared_ptr<Filter>(std::make_shared<NoOpMultiPatternFilter>());
}

}  // namespace quorvane::grok::filter
