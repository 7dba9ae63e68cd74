#pragma once

// Helpers of the entry's tests: a logger whose records the test reads, a
// free loopback port, and the built program run as a child process.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/log.h"
#include "src/base/mutex.h"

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

// A loopback TCP port that was free a moment ago.
int FreePort();

// The built `quorvane` program (or another program) as a child process,
// its standard output and error in files. The child is killed and reaped
// when the object goes away.
class Child {
 public:
  // `env` adds to or replaces the test's own environment.
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {})
      : Child(QUORVANE_PROGRAM, args, env) {}
  // `program` is looked up in PATH when it holds no '/'.
  Child(std::string program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The exit status once the child has exited within `timeout`; -1 after a
  // time-out (the child is then killed), 128 + n after signal n.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void Signal(int signal) const;

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits up to a minute until standard error holds `part`.
  bool WaitForStderr(std::string_view part);

 private:
  // Reaps the child when it has exited.
  bool Exited();

  std::string dir_;
  int pid_ = -1;
  int status_ = -1;
};

}  // namespace quorvane::cmd::quorvane
