#include "src/ptinput/funcs/funcs_log.h"

#include <atomic>
#include <deque>
#include <utility>

#include "src/base/mutex.h"

namespace quorvane::ptinput::funcs {

namespace {

// Every logger ever set, never freed: a reader may hold one while it is
// replaced.
class Loggers {
 public:
  Loggers() { Set(base::DefaultLogger().Named("pl-funcs")); }

  const base::Logger& Current() const {
    return *current_.load(std::memory_order_acquire);
  }

  void Set(base::Logger logger) QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    all_.push_back(std::move(logger));
    current_.store(&all_.back(), std::memory_order_release);
  }

 private:
  base::Mutex mu_;
  std::deque<base::Logger> all_ QV_GUARDED_BY(mu_);
  std::atomic<const base::Logger*> current_{nullptr};
};

Loggers& All() {
  static Loggers* const loggers = new Loggers;
  return *loggers;
}

}  // namespace

const base::Logger& FuncsLog() { return All().Current(); }

void SetFuncsLogForTesting(base::Logger logger) {
  All().Set(std::move(logger));
}

}  // namespace quorvane::ptinput::funcs
