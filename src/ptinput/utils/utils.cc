/*
 * Maps a data category to the option list for building its points, through one stateless switch in
 * which related categories share a case. A category without a case gets an empty list, which
 * leaves the point model's defaults.
 */
#include "src/ptinput/utils/utils.h"

namespace quorvane::ptinput::utils {

std::vector<point::Option> PtCatOption(point::Category c) {
  using point::Category;
  switch (c) {
    case Category::kMetric:
      return point::DefaultMetricOptions();
    case Category::kNetwork:
    case Category::kKeyEvent:
    case Category::kTracing:
    case Category::kRUM:
    case Category::kSecurity:
    case Category::kProfiling:
      return {point::WithDotInKey(false)};
    case Category::kObject:
    case Category::kCustomObject:
      return point::DefaultObjectOptions();
    case Category::kLogging:
    case Category::kDialTesting:
      return point::DefaultLoggingOptions();
    default:
      return {};
  }
}

}  // namespace quorvane::ptinput::utils
