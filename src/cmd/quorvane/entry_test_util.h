#pragma once

// Helpers of the entry's tests: a logger whose records the test reads, a
// free loopback port, and the built program run as a child process.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/testing/process.h"

namespace quorvane::cmd::quorvane {

// Collects every record of its logger.
class CapturedLog {
 public:
  CapturedLog();
  const base::Logger& logger() const { return logger_; }

  std::string Text() const QV_EXCLUDES(mu_);
  bool Has(std::string_view part) const QV_EXCLUDES(mu_);
  void Clear() QV_EXCLUDES(mu_);
  // Waits up to a minute for a record holding `part`; false on time-out.
  bool WaitFor(std::string_view part) const QV_EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  mutable base::CondVar changed_;
  std::string text_ QV_GUARDED_BY(mu_);
  base::Logger logger_;
};

using testing::FreePort;

// The built `quorvane` program (or another program) as a child process.
class Child : public testing::Process {
 public:
  using testing::Process::Process;
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {})
      : Process(QUORVANE_PROGRAM, args, env) {}
};

}  // namespace quorvane::cmd::quorvane
