#pragma once

// Time texts as Go's time package writes them.
//
// Thread-safety: all functions are pure.

#include <cstdint>
#include <string>

namespace quorvane::base {

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros and an
// empty fraction left out (Go's time.RFC3339Nano of a UTC time):
//   0 -> "1970-01-01T00:00:00Z", 1500000000 -> "1970-01-01T00:00:01.5Z".
// The process's local zone plays no part.
std::string FormatRFC3339Nano(int64_t unix_nanos);

}  // namespace quorvane::base
