#pragma once

// Helpers shared by the engine's tests.

#include <string_view>
#include <utility>
#include <vector>

#include "src/point/point.h"
#include "src/point/point_pb.h"

namespace quorvane::engine {

// The points of a branch body, read without the pooled decoder's memory
// bound (tiny test points take far more memory than their encoding).
inline std::vector<point::Point> BodyPoints(std::string_view body) {
  point::PBPoints pbs;
  std::vector<point::Point> out;
  if (!pbs.Unmarshal(body).ok()) return out;
  for (point::PBPoint& pb : pbs.arr) out.emplace_back(std::move(pb));
  return out;
}

}  // namespace quorvane::engine
