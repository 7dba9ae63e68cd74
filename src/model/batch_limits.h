#pragma once

// What the delivery side's batch decoder takes in one batch of a record
// format ("json", "ndjson", "text"): records (a JSON array's elements, or
// the lines that are not blank), and the bytes of one line with its line
// end. Sources keep within them, so that nothing they store fails later
// for its size.

#include <cstddef>

namespace quorvane::model {

inline constexpr size_t kMaxBatchRecords = 10000;
inline constexpr size_t kMaxBatchLineBytes = size_t{1} << 20;

}  // namespace quorvane::model
