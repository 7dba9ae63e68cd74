#pragma once

// A budget of bytes that many users draw from at once (decoded request
// data across all ingest slots), and one user's draw from it within a
// ceiling of its own. A draw that would pass either is refused at once,
// before the memory is taken, so the caller answers instead of growing.
//
//   ByteBudget budget(1 << 30);              // shared, thread-safe
//   ByteCharge charge(&budget, 64 << 20);    // one request's
//   QV_RETURN_IF_ERROR(charge.Take(n));      // before building n bytes
//
// Thread-safety: ByteBudget is thread-safe. A ByteCharge belongs to one
// thread at a time; it gives back what it holds when it is destroyed.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>

#include "src/base/error.h"

namespace quorvane::base {

// A draw that would pass its own ceiling: the user asked for more than it
// may ever have, so trying again cannot help.
inline constexpr ErrorSentinel ErrOverCeiling{"解码后的数据超过本次请求的内存上限"};
// A draw the shared budget cannot give now: others hold it; it comes back
// as they finish.
inline constexpr ErrorSentinel ErrBudgetExhausted{"解码内存暂时不足，请稍后重试"};

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  size_t limit() const { return limit_; }
  size_t used() const { return used_.load(std::memory_order_relaxed); }

  // Takes `n` bytes when the total stays within the limit.
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n,
                                          std::memory_order_relaxed));
    return true;
  }
  // Gives back bytes taken by TryTake.
  void Release(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class ByteCharge {
 public:
  // `budget` may be null (only the ceiling holds) and must outlive the
  // charge.
  ByteCharge(ByteBudget* budget, size_t ceiling)
      : budget_(budget), ceiling_(ceiling) {}
  ~ByteCharge() {
    if (budget_ != nullptr) budget_->Release(held_);
  }
  ByteCharge(const ByteCharge&) = delete;
  ByteCharge& operator=(const ByteCharge&) = delete;

  // What this charge may hold in all; never below what it holds.
  size_t ceiling() const { return ceiling_; }
  void set_ceiling(size_t ceiling) { ceiling_ = ceiling; }
  size_t held() const { return held_; }

  // Holds `n` more bytes. ErrOverCeiling (wrapped, with the ceiling) when
  // that passes the ceiling or the whole budget; ErrBudgetExhausted when
  // the budget has not that much free now. A refused draw holds nothing.
  Error Take(size_t n) {
    const size_t limit =
        budget_ == nullptr ? ceiling_ : std::min(ceiling_, budget_->limit());
    if (n > limit || held_ > limit - n) {
      return Error::Wrap(std::string(ErrOverCeiling.text) + "（" +
                             std::to_string(limit) + " 字节）",
                         ErrOverCeiling);
    }
    if (budget_ != nullptr && !budget_->TryTake(n)) return ErrBudgetExhausted;
    held_ += n;
    return Error();
  }

 private:
  ByteBudget* const budget_;
  size_t ceiling_;
  size_t held_ = 0;
};

}  // namespace quorvane::base
