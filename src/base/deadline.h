#pragma once

// Deadlines of a context as the time-outs that C libraries take.
//
// Thread-safety: pure functions.

#include <chrono>

#include "src/base/context.h"

namespace quorvane::base {

// The time left until `ctx`'s deadline on the real monotonic clock, rounded
// up to whole milliseconds, between 0 and `cap`; `cap` without a deadline.
std::chrono::milliseconds TimeLeft(const Context& ctx,
                                   std::chrono::milliseconds cap);

}  // namespace quorvane::base
