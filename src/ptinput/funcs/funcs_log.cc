/*
 * Picks the logger for the built-ins on every call: an atomic pointer holds the test replacement,
 * and while it is null the lookup falls through to the library logger. Readers take no lock.
 */
#include "src/ptinput/funcs/funcs_log.h"

#include <atomic>
#include <utility>
#include <vector>

#include "src/base/mutex.h"
#include "src/ptinput/funcs/funcs.h"

namespace quorvane::ptinput::funcs {

namespace {

class Override {
 public:
  const logger::Logger* Get() const {
    return current_.load(std::memory_order_acquire);
  }

  void Set(std::shared_ptr<const logger::Logger> log) QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // A null `log` stores a null pointer, which restores the fallback; `kept_` still owns the
    // earlier loggers.
    current_.store(log.get(), std::memory_order_release);
    if (log != nullptr) kept_.push_back(std::move(log));
  }

 private:
  base::Mutex mu_;
  // Every logger ever put in place, never released.
  std::vector<std::shared_ptr<const logger::Logger>> kept_ QV_GUARDED_BY(mu_);
  std::atomic<const logger::Logger*> current_{nullptr};
};

Override& TheOverride() {
  // Allocated once and not deleted, so static destruction does not remove it.
  static Override* const o = new Override;
  return *o;
}

}  // namespace

const logger::Logger& BuiltinLog() {
  const logger::Logger* log = TheOverride().Get();
  return log != nullptr ? *log : FuncLogger();
}

void SetBuiltinLogForTesting(std::shared_ptr<const logger::Logger> log) {
  TheOverride().Set(std::move(log));
}

}  // namespace quorvane::ptinput::funcs
