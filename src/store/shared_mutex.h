#pragma once

// A read-write lock that prefers writers: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve the writer.
// (std::shared_mutex leaves the policy to the platform, and glibc's default
// prefers readers.) Meets the SharedMutex requirements, so std::shared_lock
// and std::unique_lock work with it.
//
// Thread-safety: safe for concurrent use, as a lock must be.

#include <condition_variable>
#include <mutex>

namespace quorvane::store {

class WriterPreferringMutex {
 public:
  void lock() {
    std::unique_lock l(mu_);
    ++writers_waiting_;
    writer_cv_.wait(l, [&] { return !writer_active_ && readers_ == 0; });
    --writers_waiting_;
    writer_active_ = true;
  }
  bool try_lock() {
    std::lock_guard l(mu_);
    if (writer_active_ || readers_ > 0) return false;
    writer_active_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard l(mu_);
      writer_active_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }

  void lock_shared() {
    std::unique_lock l(mu_);
    reader_cv_.wait(l,
                    [&] { return !writer_active_ && writers_waiting_ == 0; });
    ++readers_;
  }
  bool try_lock_shared() {
    std::lock_guard l(mu_);
    if (writer_active_ || writers_waiting_ > 0) return false;
    ++readers_;
    return true;
  }
  void unlock_shared() {
    bool last;
    {
      std::lock_guard l(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable reader_cv_;
  std::condition_variable writer_cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_active_ = false;
};

}  // namespace quorvane::store
