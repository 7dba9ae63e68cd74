#pragma once

// Construction options of points that scripts and aggregation buckets make,
// chosen by data category.
//
// Thread-safety: pure functions.

#include <vector>

#include "src/point/category.h"
#include "src/point/option.h"

namespace quorvane::ptinput::utils {

// The options, in order, for a new point of category `c`:
//   metric: string and bytes fields dropped, dots in keys allowed;
//   network, keyevent, tracing, rum, security, profiling: dots refused;
//   object, custom_object: the point model's object options;
//   logging, dialtesting: the point model's logging options;
//   every other category: none.
std::vector<point::Option> PtCatOption(point::Category c);

}  // namespace quorvane::ptinput::utils
