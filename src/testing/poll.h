#pragma once

// Polling for a condition that another thread makes true, for tests whose
// code under test offers nothing to wait on.

#include <chrono>
#include <thread>

namespace quorvane::testing {

// Calls `done` every 5 ms of real time until it returns true or `limit`
// has passed; returns its last answer.
template <typename F>
bool PollUntil(F&& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace quorvane::testing
