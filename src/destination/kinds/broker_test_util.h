#pragma once

// Branches for the broker kinds' tests: `n` points "cpu" with the field
// n = 0, 1, ..., in the protobuf encoding a Sender takes.

#include <cstdint>
#include <string>
#include <utility>

#include "src/point/kvs.h"
#include "src/point/point_pb.h"

namespace quorvane::destination {

// Point i has the time `time` + i * `step` (nanoseconds).
inline std::string CountingBody(int n, int64_t time = 1700000000000000000,
                                int64_t step = 0) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {point::NewKV("n", int64_t{i})};
    pb.time = time + i * step;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

}  // namespace quorvane::destination
