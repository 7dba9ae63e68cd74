#pragma once

// The data categories the delivery side processes, and the built-in
// functions its scripts may not call.
//
// Thread-safety: constants and pure functions.

#include <array>
#include <string_view>

#include "src/base/result.h"
#include "src/point/category.h"

namespace quorvane::pipeline {

// The category of a batch whose category is empty.
inline constexpr std::string_view kDefaultCategory = "logging";

// The point category of a processing category name: the point model's
// categories with codes above 2, by exact name; the empty name stands for
// "logging". Any other name fails with
//   不支持的数据类型 "metrics"
base::Result<point::Category> Category(std::string_view name);

// Built-in functions a flow script may not call: they keep state across
// records, reach the network or other scripts, or need data this service
// does not ship.
inline constexpr std::array<std::string_view, 11> kRefusedFuncs = {
    "agg_create",         "agg_metric",   "geoip",        "query_refer_table",
    "mquery_refer_table", "use",          "http_request", "cache_get",
    "cache_set",          "point_window", "window_hit",
};

}  // namespace quorvane::pipeline
