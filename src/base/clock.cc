#include "src/base/clock.h"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <thread>
#include <utility>

#include "src/base/mutex.h"

namespace quorvane::base {

namespace {

// Runs the system clock's scheduled calls in time order on one thread.
class TimerThread {
 public:
  using Key = std::pair<Clock::MonoTime, uint64_t>;

  static TimerThread& Get() {
    // Leaked on purpose: handles may be destroyed during static
    // destruction and still unschedule here.
    static TimerThread* timers = [] {
      auto* t = new TimerThread();
      std::atexit([] { Get().Shutdown(); });
      return t;
    }();
    return *timers;
  }

  Key Add(Clock::MonoTime when, std::function<void()> fn) QV_EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    const Key key{when, next_id_++};
    const bool earliest = queue_.empty() || key < queue_.begin()->first;
    queue_.emplace(key, std::move(fn));
    if (!thread_.joinable() && !stopping_) {
      thread_ = std::thread([this] { Run(); });
    }
    if (earliest) cv_.Signal();
    return key;
  }

  void Remove(const Key& key) QV_EXCLUDES(mu_) {
    std::function<void()> dropped;
    {
      MutexLock lock(&mu_);
      auto it = queue_.find(key);
      if (it == queue_.end()) return;
      dropped = std::move(it->second);
      queue_.erase(it);
    }
    // `dropped` may own the last reference to something whose destructor
    // unschedules another call: destroy it without the lock.
  }

 private:
  void Shutdown() QV_EXCLUDES(mu_) {
    {
      MutexLock lock(&mu_);
      stopping_ = true;
    }
    cv_.SignalAll();
    if (thread_.joinable()) thread_.join();
  }

  void Run() QV_EXCLUDES(mu_) {
    mu_.Lock();
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      const auto first = queue_.begin();
      const Clock::MonoTime due = first->first.first;
      if (std::chrono::steady_clock::now() < due) {
        cv_.WaitUntil(&mu_, due);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      queue_.erase(first);
      mu_.Unlock();
      fn();
      fn = nullptr;  // Its captures may unschedule others: no lock held.
      mu_.Lock();
    }
    mu_.Unlock();
  }

  Mutex mu_;
  CondVar cv_;
  std::map<Key, std::function<void()>> queue_ QV_GUARDED_BY(mu_);
  uint64_t next_id_ QV_GUARDED_BY(mu_) = 0;
  bool stopping_ QV_GUARDED_BY(mu_) = false;
  std::thread thread_;  // Started and joined under mu_'s protocol above.
};

class SystemTimer final : public Clock::Timer {
 public:
  explicit SystemTimer(TimerThread::Key key) : key_(key) {}
  ~SystemTimer() override { TimerThread::Get().Remove(key_); }

 private:
  const TimerThread::Key key_;
};

class RealClock final : public Clock {
 public:
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
  MonoTime MonoNow() const override { return std::chrono::steady_clock::now(); }
  Error SleepUntil(const Context& ctx, MonoTime until) const override {
    if (ctx.WaitUntil(until)) return ctx.Err();
    return Error();
  }
  std::unique_ptr<Timer> Schedule(MonoTime when,
                                  std::function<void()> fn) const override {
    return std::make_unique<SystemTimer>(
        TimerThread::Get().Add(when, std::move(fn)));
  }
};

}  // namespace

const Clock& SystemClock() {
  static const RealClock clock;
  return clock;
}

}  // namespace quorvane::base
