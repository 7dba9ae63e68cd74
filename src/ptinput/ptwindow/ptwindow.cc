/*
 * Holds back a stream's dropped points until a hit, then lets them through with those that follow.
 * WindowPool finds or creates a window by hashed names and values; callers drive it through Hit
 * and Move, outside the pool's lock. Pool entries, the recency list and the slot total change
 * together under the writer lock.
 */
#include "src/ptinput/ptwindow/ptwindow.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "src/base/hash.h"

namespace quorvane::ptinput::ptwindow {

void PutbackPoints(std::vector<point::Point> points) { points.clear(); }

base::Result<PtRing> PtRing::New(int size) {
  if (size <= 0) {
    return base::Error::New(fmt::format("invalid ring size: {}", size));
  }
  return PtRing(static_cast<size_t>(size));
}

void PtRing::Put(std::optional<point::Point> pt) {
  // The wrap is done late: after the last slot is written, pos_ equals the size until the next
  // Put. New refuses sizes below 1, so slot 0 exists.
  if (pos_ >= ring_.size()) pos_ = 0;
  auto& slot = ring_[pos_];
  if (slot) {
    std::vector<point::Point> evicted;
    evicted.push_back(std::move(*slot));
    PutbackPoints(std::move(evicted));
  }
  slot = std::move(pt);
  ++pos_;
}

std::vector<point::Point> PtRing::Clean() {
  std::vector<point::Point> out;
  for (auto& slot : ring_) {
    if (!slot) continue;
    out.push_back(std::move(*slot));
    // Moving from an optional leaves it engaged, so without the reset the next Clean would return
    // a moved-from point.
    slot.reset();
  }
  return out;
}

PtWindow::PtWindow(int before, int after) : before_(before), after_(after) {
  if (before > 0) {
    base::MutexLock lock(&mu_);
    ring_ = std::move(*PtRing::New(before));
  }
}

std::vector<point::Point> PtWindow::Move(const point::Point* pt) {
  base::MutexLock lock(&mu_);
  if (hit_ <= 0) {
    if (ring_ && !disable_insert_) {
      ring_->Put(pt ? std::optional<point::Point>(*pt) : std::nullopt);
    }
    return {};
  }
  --hit_;
  std::vector<point::Point> out;
  if (ring_) out = ring_->Clean();
  if (pt) out.push_back(*pt);
  return out;
}

void PtWindow::Hit() {
  base::MutexLock lock(&mu_);
  // Sets the count rather than adding to it: with after_ at 2, a second hit one move later leaves
  // 2 moves, not 3.
  hit_ = after_;
}

void PtWindow::Deprecated() {
  base::MutexLock lock(&mu_);
  disable_insert_ = true;
  if (ring_) PutbackPoints(ring_->Clean());
}

WindowPool::WindowPool(PoolLimits limits) : limits_(limits) {}

WindowPool::Key WindowPool::KeyOf(const std::vector<std::string>& names,
                                  const std::vector<std::string>& values) {
  return Key(base::Fnv1a64Concat(names), base::Fnv1a64Concat(values),
             names.size());
}

void WindowPool::Register(int before, int after,
                          const std::vector<std::string>& names,
                          const std::vector<std::string>& values) {
  const Key key = KeyOf(names, values);
  base::WriterLock lock(&mu_);
  auto it = pool_.find(key);
  if (it != pool_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second.recent);
    return;
  }
  if (limits_.max_windows == 0) return;
  const size_t slots =
      std::min<size_t>(before > 0 ? before : 0, limits_.max_slots);
  // Ends because slots is capped at max_slots and an empty pool has slots_ at 0. With max_slots 5
  // and two windows of 2, a third of 2 gives 4 + 2 > 5; one eviction makes it 2 + 2.
  while (!pool_.empty() && (pool_.size() >= limits_.max_windows ||
                            slots_ + slots > limits_.max_slots)) {
    EvictOldest();
  }
  recent_.push_front(key);
  auto window = std::make_shared<PtWindow>(static_cast<int>(slots), after);
  pool_.emplace(key, Entry{std::move(window), recent_.begin(), slots});
  slots_ += slots;
}

void WindowPool::EvictOldest() {
  auto it = pool_.find(recent_.back());
  recent_.pop_back();
  // Callers may still hold this window through a shared_ptr, so it is emptied and stopped before
  // the pool drops its own reference.
  it->second.window->Deprecated();
  slots_ -= it->second.slots;
  pool_.erase(it);
}

std::shared_ptr<PtWindow> WindowPool::Get(
    const std::vector<std::string>& names,
    const std::vector<std::string>& values) const {
  const Key key = KeyOf(names, values);
  base::ReaderLock lock(&mu_);
  auto it = pool_.find(key);
  if (it == pool_.end()) return nullptr;
  return it->second.window;
}

void WindowPool::Deprecated() {
  base::WriterLock lock(&mu_);
  for (auto& [key, entry] : pool_) entry.window->Deprecated();
}

size_t WindowPool::windows() const {
  base::ReaderLock lock(&mu_);
  return pool_.size();
}

}  // namespace quorvane::ptinput::ptwindow
