#pragma once

// A free list of reusable objects (encoders, buffers, gzip writers):
//
//   Pool<Encoder> pool([] { return std::make_unique<Encoder>(); },
//                      [](Encoder& e) { e.Reset(); });
//   {
//     auto enc = pool.Get();  // Pool<Encoder>::Lease, a unique_ptr
//     enc->Write(...);
//   }                         // reset and back on the free list
//
// A leased object belongs to its holder alone until the lease ends. On
// return it is reset and kept, unless `max_idle` objects are already idle,
// in which case it is destroyed.
//
// Thread-safety: Get and returns are safe from any thread.
// REQUIRES: the pool outlives every lease it handed out.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "src/base/mutex.h"

namespace quorvane::base {

template <typename T>
class Pool {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  using Reset = std::function<void(T&)>;

  class Returner {
   public:
    Returner() = default;
    explicit Returner(Pool* pool) : pool_(pool) {}
    void operator()(T* obj) const {
      if (pool_ != nullptr) {
        pool_->Put(obj);
      } else {
        delete obj;
      }
    }

   private:
    Pool* pool_ = nullptr;
  };
  using Lease = std::unique_ptr<T, Returner>;

  // `reset` runs on every returned object before it is kept (outside the
  // pool's lock); it may be empty.
  explicit Pool(Factory factory, Reset reset = nullptr, size_t max_idle = 64)
      : factory_(std::move(factory)),
        reset_(std::move(reset)),
        max_idle_(max_idle) {}

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // An idle object, or a new one from the factory.
  Lease Get() {
    {
      MutexLock lock(&mu_);
      if (!idle_.empty()) {
        std::unique_ptr<T> obj = std::move(idle_.back());
        idle_.pop_back();
        return Lease(obj.release(), Returner(this));
      }
    }
    return Lease(factory_().release(), Returner(this));
  }

  size_t idle() const {
    MutexLock lock(&mu_);
    return idle_.size();
  }

 private:
  void Put(T* raw) {
    std::unique_ptr<T> obj(raw);
    if (obj == nullptr) return;
    if (reset_) reset_(*obj);
    MutexLock lock(&mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(obj));
    // An object beyond max_idle dies with `obj`, after the lock is released.
  }

  const Factory factory_;
  const Reset reset_;
  const size_t max_idle_;
  mutable Mutex mu_;
  std::vector<std::unique_ptr<T>> idle_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::base
