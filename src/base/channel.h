#pragma once

// Small channel-like synchronisation pieces: a wake-up signal of capacity
// one, a bounded queue that can be closed, and a fixed number of slots
// taken without waiting.
//
// Thread-safety: all are safe for concurrent use.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "src/base/mutex.h"

namespace quorvane::base {

// A queue of capacity one holding "something may have changed". Sending
// never blocks: a second signal while one is pending is dropped, so a
// receiver learns at least once that new work may exist, never how often.
class WakeSignal {
 public:
  void Notify() QV_EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      if (pending_) return;
      pending_ = true;
    }
    cv_.Signal();
  }
  // Takes the pending signal, if any, without waiting.
  bool TryReceive() QV_EXCLUDES(mu_) {
    MutexLock l(&mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }
  // Waits for a signal and takes it.
  void Wait() QV_EXCLUDES(mu_) {
    MutexLock l(&mu_);
    cv_.Wait(&mu_, [&]() QV_REQUIRES(mu_) { return pending_; });
    pending_ = false;
  }
  // Waits up to `timeout` for a signal and takes it.
  bool ReceiveFor(std::chrono::nanoseconds timeout) QV_EXCLUDES(mu_) {
    MutexLock l(&mu_);
    if (!cv_.WaitFor(&mu_, timeout,
                     [&]() QV_REQUIRES(mu_) { return pending_; })) {
      return false;
    }
    pending_ = false;
    return true;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool pending_ QV_GUARDED_BY(mu_) = false;
};

// A FIFO of at most `capacity` elements. `Push` waits for room; after
// `Close`, `Pop` drains what is left and then reports the end.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed (the value is dropped).
  bool Push(T value) QV_EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      not_full_.Wait(&mu_, [&]() QV_REQUIRES(mu_) {
        return closed_ || items_.size() < capacity_;
      });
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    not_empty_.Signal();
    return true;
  }
  // Waits for an element; nothing once closed and drained.
  std::optional<T> Pop() QV_EXCLUDES(mu_) {
    std::optional<T> value;
    {
      MutexLock l(&mu_);
      not_empty_.Wait(
          &mu_, [&]() QV_REQUIRES(mu_) { return closed_ || !items_.empty(); });
      value = TakeLocked();
    }
    if (value) not_full_.Signal();
    return value;
  }
  // An element if one is queued now.
  std::optional<T> TryPop() QV_EXCLUDES(mu_) {
    std::optional<T> value;
    {
      MutexLock l(&mu_);
      value = TakeLocked();
    }
    if (value) not_full_.Signal();
    return value;
  }
  void Close() QV_EXCLUDES(mu_) {
    {
      MutexLock l(&mu_);
      closed_ = true;
    }
    not_empty_.SignalAll();
    not_full_.SignalAll();
  }

 private:
  std::optional<T> TakeLocked() QV_REQUIRES(mu_) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }

  const size_t capacity_;
  Mutex mu_;
  CondVar not_empty_;
  CondVar not_full_;
  std::deque<T> items_ QV_GUARDED_BY(mu_);
  bool closed_ QV_GUARDED_BY(mu_) = false;
};

// At most `n` holders at once; a caller that finds every slot taken is
// refused at once instead of queued, so a burst is answered, not stacked.
class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  // Takes a slot when one is free.
  bool TryTake() {
    int n = free_.load();
    do {
      if (n <= 0) return false;
    } while (!free_.compare_exchange_weak(n, n - 1));
    return true;
  }
  // Gives back a slot taken by TryTake.
  void Release() { free_.fetch_add(1); }

 private:
  std::atomic<int> free_;
};

// A slot held for one scope.
class SlotHold {
 public:
  explicit SlotHold(Slots& slots) : slots_(slots), held_(slots.TryTake()) {}
  ~SlotHold() {
    if (held_) slots_.Release();
  }
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;

  // Whether a slot was free.
  bool held() const { return held_; }

 private:
  Slots& slots_;
  const bool held_;
};

}  // namespace quorvane::base
