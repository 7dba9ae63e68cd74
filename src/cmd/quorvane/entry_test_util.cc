#include "src/cmd/quorvane/entry_test_util.h"

#include <chrono>

namespace quorvane::cmd::quorvane {

CapturedLog::CapturedLog()
    : logger_(base::LogLevel::kInfo, [this](std::string_view line) {
        {
          base::MutexLock l(&mu_);
          text_.append(line);
        }
        changed_.SignalAll();
      }) {}

std::string CapturedLog::Text() const {
  base::MutexLock l(&mu_);
  return text_;
}

bool CapturedLog::Has(std::string_view part) const {
  base::MutexLock l(&mu_);
  return text_.find(part) != std::string::npos;
}

void CapturedLog::Clear() {
  base::MutexLock l(&mu_);
  text_.clear();
}

bool CapturedLog::WaitFor(std::string_view part) const {
  base::MutexLock l(&mu_);
  return changed_.WaitFor(
      &mu_, std::chrono::minutes(1),
      [&]() QV_REQUIRES(mu_) { return text_.find(part) != std::string::npos; });
}

}  // namespace quorvane::cmd::quorvane
