/*
 * Keeps items in wheel slots and finds them through a map from key to slot and list position. Set
 * and Tick change both together under mu_, so every map entry points at a live item. The loop
 * thread sleeps without the lock and takes it for each step.
 */
#include "src/ptinput/plcache/plcache.h"

#include <utility>

namespace quorvane::ptinput::plcache {

Cache::Cache(Options opts) : interval_(opts.interval), clock_(*opts.clock) {
  {
    base::WriterLock lock(&mu_);
    // The slots must exist before the loop starts, since Tick divides by their number.
    slots_.resize(static_cast<size_t>(opts.num_slots));
  }
  std::pair<base::Context, base::CancelFunc> stop =
      base::WithCancel(base::Context());
  base::MutexLock lock(&stop_mu_);
  cancel_ = std::move(stop.second);
  loop_ = std::jthread(&Cache::Run, this, std::move(stop.first));
}

Cache::~Cache() { Stop(); }

base::Error Cache::Get(std::string_view key, pelidra::ast::Value* value,
                       bool* found) const {
  base::ReaderLock lock(&mu_);
  *found = false;
  if (stopped_) return ErrCacheClosed;
  auto it = items_.find(key);
  if (it == items_.end()) return base::Error();
  *value = it->second.item->value;
  *found = true;
  return base::Error();
}

base::Error Cache::Set(std::string_view key, pelidra::ast::Value value,
                       std::chrono::nanoseconds expiration) {
  if (expiration.count() <= 0) return ErrIllegalArguments;
  // Removed at the n-th step from now, which comes between n-1 and n
  // intervals from now: n-1 intervals must cover the lifetime.
  const int64_t whole = expiration.count() / interval_.count();
  // With a 1 s interval, 1500 ms gives 1 + 1 + 1 = 3.
  const int64_t n =
      whole + (expiration.count() % interval_.count() != 0 ? 1 : 0) + 1;
  base::WriterLock lock(&mu_);
  if (stopped_) return ErrCacheClosed;
  const auto num_slots = static_cast<int64_t>(slots_.size());
  auto old = items_.find(key);
  if (old != items_.end()) {
    slots_[old->second.slot].erase(old->second.item);
    items_.erase(old);
  }
  const auto slot =
      static_cast<size_t>((static_cast<int64_t>(ticked_pos_) + n) % num_slots);
  Slot& list = slots_[slot];
  // With 4 slots at position 0, 10 s gives n = 11: slot 3, circle 2. Steps 3 and 7 count it down
  // and step 11 removes it.
  list.push_back(Item{std::string(key), std::move(value), (n - 1) / num_slots});
  items_.emplace(std::string(key), Place{slot, std::prev(list.end())});
  return base::Error();
}

void Cache::Tick() {
  ticked_pos_ = (ticked_pos_ + 1) % slots_.size();
  Slot& list = slots_[ticked_pos_];
  for (auto it = list.begin(); it != list.end();) {
    if (it->circle > 0) {
      --it->circle;
      ++it;
      continue;
    }
    // The map entry goes first, because the key is read from the list item.
    items_.erase(it->key);
    it = list.erase(it);
  }
}

void Cache::Run(base::Context ctx) {
  auto next = clock_.MonoNow();
  for (;;) {
    // A late step is caught up at once: expiry stays on time.
    next += interval_;
    // Fails once Stop cancels the context, which ends the thread.
    if (!clock_.SleepUntil(ctx, next).ok()) return;
    base::WriterLock lock(&mu_);
    Tick();
  }
}

void Cache::Stop() {
  {
    base::WriterLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    items_.clear();
    for (auto& slot : slots_) slot.clear();
  }
  // mu_ is released by now; joining with it held would deadlock with a loop waiting to tick.
  base::MutexLock lock(&stop_mu_);
  if (cancel_) cancel_();
  if (loop_.joinable()) loop_.join();
}

}  // namespace quorvane::ptinput::plcache
