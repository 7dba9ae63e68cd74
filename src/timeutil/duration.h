#pragma once

// Duration texts: an optional sign, then one or more decimal numbers (an
// optional fraction allowed) each followed by a unit, ns, us, µs (micro
// sign or Greek mu), ms, s, m or h, as in "300ms", "-1.5h" or "2h45m"; "0"
// alone needs no unit.
//
// Thread-safety: all functions are pure.

#include <cstdint>
#include <string_view>

#include "src/base/result.h"

namespace quorvane::timeutil {

// The duration in nanoseconds. Errors: `time: invalid duration "<text>"`,
// `time: missing unit in duration "<text>"`, `time: unknown unit "<unit>"
// in duration "<text>"`; a value beyond the signed 64-bit range is invalid.
base::Result<int64_t> ParseDuration(std::string_view s);

}  // namespace quorvane::timeutil
