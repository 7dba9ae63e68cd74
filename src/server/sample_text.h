#pragma once

// A failure record as readable text for the console: its payload decoded
// into points and written as an indented JSON array, one object per point
// with the members "fields", "measurement", "tags" and "time".
//
// Thread-safety: a pure function.

#include <cstddef>
#include <string>

#include "src/model/model.h"

namespace quorvane::server {

// Longer sample texts are not shown: the console renders them whole.
inline constexpr size_t kMaxSampleTextBytes = size_t{256} << 10;

// The sample text of a failure record, or "" when its payload does not
// decode, a value cannot be written, or the text is over
// kMaxSampleTextBytes. A routed branch (category set) holds point
// protobuf; a received batch is decoded by its own format, with the flow's
// identity as the name of points whose records carry none.
std::string SampleText(const model::Item& item);

}  // namespace quorvane::server
