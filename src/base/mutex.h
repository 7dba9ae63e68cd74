#pragma once

// Annotated locks: `Mutex` with its scoped `MutexLock` and `CondVar`, and a
// writer-preferring read-write lock with `ReaderLock`/`WriterLock`. Members
// they guard are declared `QV_GUARDED_BY(mu_)`, so clang checks every access.
//
// Thread-safety: safe for concurrent use, as locks must be.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "src/base/thread_annotations.h"

namespace quorvane::base {

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() QV_ACQUIRE() { mu_.lock(); }
  void Unlock() QV_RELEASE() { mu_.unlock(); }
  bool TryLock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (callbacks
  // run under the lock by their caller).
  void AssertHeld() const QV_ASSERT_CAPABILITY(this) {}

  // BasicLockable, for std::unique_lock in code that releases and retakes
  // the lock between steps.
  void lock() QV_ACQUIRE() { mu_.lock(); }
  void unlock() QV_RELEASE() { mu_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class QV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) QV_ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() QV_RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// A condition variable used with a held Mutex.
class CondVar {
 public:
  // Releases `mu` while waiting and holds it again on return.
  void Wait(Mutex* mu) QV_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Waits until `done()` holds; `done` runs with `mu` held.
  //
  // The predicate forms are not analysed inside: a predicate annotated
  // QV_REQUIRES(its owner's mutex) names that mutex by the caller's
  // expression, which clang cannot match with `mu` here. Callers are still
  // checked to hold `mu`.
  template <typename Pred>
  void Wait(Mutex* mu, Pred done) QV_REQUIRES(mu) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!done()) Wait(mu);
  }
  // False when `timeout` passed first.
  template <typename Rep, typename Period>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout)
      QV_REQUIRES(mu) {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    bool woke = cv_.wait_for(l, timeout) == std::cv_status::no_timeout;
    l.release();
    return woke;
  }
  // Waits until `done()` holds or `timeout` passes; returns `done()`.
  template <typename Rep, typename Period, typename Pred>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout, Pred done)
      QV_REQUIRES(mu) {
    auto until = std::chrono::steady_clock::now() + timeout;
    return WaitUntil(mu, until, std::move(done));
  }
  template <typename Clock, typename Duration, typename Pred>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> until,
                 Pred done) QV_REQUIRES(mu) QV_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu->mu_, std::adopt_lock);
    while (!done()) {
      if (cv_.wait_until(l, until) == std::cv_status::timeout) {
        bool result = done();
        l.release();
        return result;
      }
    }
    l.release();
    return true;
  }

  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve the writer.
// (std::shared_mutex leaves the policy to the platform, and glibc's default
// prefers readers.) Meets the SharedMutex requirements, so std::shared_lock
// and std::unique_lock work with it.
class QV_CAPABILITY("mutex") WriterPreferringMutex {
 public:
  void lock() QV_ACQUIRE() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  bool try_lock() QV_TRY_ACQUIRE(true) {
    std::lock_guard l(mu_);
    if (writer_active_ || readers_ > 0) return false;
    writer_active_ = true;
    return true;
  }
  void unlock() QV_RELEASE() {
    {
      std::lock_guard l(mu_);
      writer_active_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }

  void lock_shared() QV_ACQUIRE_SHARED() {
    std::unique_lock l(mu_);
    reader_cv_.wait(l,
                    [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() QV_TRY_ACQUIRE_SHARED(true) {
    std::lock_guard l(mu_);
    if (writer_active_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() QV_RELEASE_SHARED() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

 private:
  // The lock's own state is guarded by a plain mutex: it is the
  // implementation of a capability, not a user of one.
  std::mutex mu_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

// Holds a WriterPreferringMutex shared for its scope.
class QV_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(WriterPreferringMutex* mu) QV_ACQUIRE_SHARED(mu)
      : mu_(mu) {
    mu_->lock_shared();
  }
  ~ReaderLock() QV_RELEASE() { mu_->unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  WriterPreferringMutex* const mu_;
};

// Holds a WriterPreferringMutex exclusively for its scope.
class QV_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(WriterPreferringMutex* mu) QV_ACQUIRE(mu) : mu_(mu) {
    mu_->lock();
  }
  ~WriterLock() QV_RELEASE() { mu_->unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  WriterPreferringMutex* const mu_;
};

}  // namespace quorvane::base
