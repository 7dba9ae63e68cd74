#pragma once

// Small synchronisation pieces of the store: a wake-up signal of capacity
// one and a bounded queue that can be closed.
//
// Thread-safety: both are safe for concurrent use.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace quorvane::store {

// A queue of capacity one holding "something may have changed". Sending
// never blocks: a second signal while one is pending is dropped, so a
// receiver learns at least once that new work may exist, never how often.
class WakeSignal {
 public:
  void Notify() {
    {
      std::lock_guard l(mu_);
      if (pending_) return;
      pending_ = true;
    }
    cv_.notify_one();
  }
  // Takes the pending signal, if any, without waiting.
  bool TryReceive() {
    std::lock_guard l(mu_);
    bool was = pending_;
    pending_ = false;
    return was;
  }
  // Waits up to `timeout` for a signal and takes it.
  bool ReceiveFor(std::chrono::nanoseconds timeout) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A FIFO of at most `capacity` elements. `Push` waits for room; after
// `Close`, `Pop` drains what is left and then reports the end.
template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is closed (the value is dropped).
  bool Push(T value) {
    std::unique_lock l(mu_);
    not_full_.wait(l, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    l.unlock();
    not_empty_.notify_one();
    return true;
  }
  // Waits for an element; nothing once closed and drained.
  std::optional<T> Pop() {
    std::unique_lock l(mu_);
    not_empty_.wait(l, [&] { return closed_ || !items_.empty(); });
    return TakeLocked(l);
  }
  // An element if one is queued now.
  std::optional<T> TryPop() {
    std::unique_lock l(mu_);
    return TakeLocked(l);
  }
  void Close() {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::optional<T> TakeLocked(std::unique_lock<std::mutex>& l) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    l.unlock();
    not_full_.notify_one();
    return value;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quorvane::store
