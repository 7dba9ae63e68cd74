#pragma once

// Throughput of an operation run on several threads at once, for the
// benchmarks that compare two ways of doing the same work within one run.
//
// Thread-safety: RateOf starts and joins its own threads; `op` is called
// from all of them at once, each passing its own index.

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace quorvane::testing {

// Operations per second that `threads` threads calling `op(thread index)`
// in a loop reach in `span`; nullopt when an operation returned false.
std::optional<double> RateOf(int threads, std::chrono::milliseconds span,
                             const std::function<bool(int)>& op);

// The middle value (the upper one of an even count). REQUIRES: `v` not
// empty.
double Median(std::vector<double> v);

// The CPU time the process has used so far, in seconds, all threads
// included.
double ProcessCpuSeconds();

}  // namespace quorvane::testing
