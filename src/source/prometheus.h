#pragma once

// A Prometheus text exposition as metric points: one point per gauge,
// counter or untyped sample; a histogram's _sum, _count and one _bucket
// point per bucket (tag "le"); a summary's _sum, _count and one point per
// quantile (tag "quantile"). The sample's labels are the tags, its time
// stamp (ms) or else the time of reading the time of every point it makes.
//
// Thread-safety: pure.

#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/point/point.h"

namespace quorvane::source {

base::Result<std::vector<point::Point>> Prometheus(std::string_view text);

}  // namespace quorvane::source
