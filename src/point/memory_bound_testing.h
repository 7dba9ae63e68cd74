#pragma once

// Checks of the decoders' memory bound shared by the point tests: whether
// decoded points stay within the bound of their payload, and whether an
// error is the refusal of a payload with the bound it states.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/strconv.h"
#include "src/point/decode.h"

namespace quorvane::point {

// The points as the decoders count them (their list's slots and their
// heap) against the bound of a payload of `payload_bytes`.
inline ::testing::AssertionResult WithinDecodeMemoryBound(
    size_t payload_bytes, const std::vector<Point>& pts) {
  size_t used = pts.capacity() * sizeof(Point);
  size_t fielded = 0;
  for (const Point& pt : pts) {
    used += pt.MemoryUsage();
    fielded += !pt.KVs().empty();
  }
  const size_t bound = DecodeMemoryBound(payload_bytes, fielded);
  if (used <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << used << " bytes of points over the bound of " << bound;
}

// `err` is the refusal of `payload_bytes` of `encoding`, stating the bound
// of the payload with some number of points with a field, at most
// `max_fielded`.
inline ::testing::AssertionResult IsMemoryBoundRefusal(
    const base::Error& err, std::string_view encoding, size_t payload_bytes,
    size_t max_fielded) {
  if (!base::Is(err, ErrDecodeMemoryBound)) {
    return ::testing::AssertionFailure() << "not refused: " << err.message();
  }
  const std::string head = "decoded points exceed the memory bound: " +
                           std::to_string(payload_bytes) + " bytes of " +
                           std::string(encoding) +
                           " payload would take more than ";
  const std::string tail = " bytes of points";
  const std::string& text = err.message();
  if (text.size() <= head.size() + tail.size() ||
      text.compare(0, head.size(), head) != 0 ||
      text.compare(text.size() - tail.size(), tail.size(), tail) != 0) {
    return ::testing::AssertionFailure() << "refusal text: " << text;
  }
  auto stated = base::ParseUint(std::string_view(text).substr(
      head.size(), text.size() - head.size() - tail.size()));
  for (size_t k = 0; stated.ok() && k <= max_fielded; ++k) {
    if (*stated == DecodeMemoryBound(payload_bytes, k)) {
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "stated bound: " << text;
}

}  // namespace quorvane::point
