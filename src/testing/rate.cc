/*
 * Measures throughput by letting worker threads repeat an operation until a shared stop flag is
 * set, with small helpers for the median and the CPU time.
 */
#include "src/testing/rate.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace quorvane::testing {

std::optional<double> RateOf(int threads, std::chrono::milliseconds span,
                             const std::function<bool(int)>& op) {
  std::atomic<bool> stop{false}, failed{false};
  std::atomic<int64_t> done{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      while (!stop.load(std::memory_order_relaxed)) {
        if (!op(t)) {
          // Only this worker ends early; the others go on until the span is over, and the whole
          // result is then discarded.
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (std::thread& w : workers) w.join();
  if (failed) return std::nullopt;
  // The clock is read after the joins, so operations that end after the span count together with
  // their time: 1200 operations in 0.6 s give 2000 per second.
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  return static_cast<double>(done.load()) / seconds;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For {4, 1, 3, 2} the sorted index 4 / 2 = 2 holds 3.
  return v[v.size() / 2];
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace quorvane::testing
