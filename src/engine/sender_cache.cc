/*
 * Keeps one sender per lane in a map behind a single mutex. `SenderFor` reuses, replaces or evicts
 * entries and marks the result busy; `Release` makes it idle again, and `Discard` and `CloseAll`
 * take entries out. Senders leaving the map are first moved into locals, so closing them never
 * holds up other lanes at the lock.
 */
#include "src/engine/sender_cache.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::engine {

SenderCache::SenderCache(Build build, const base::Clock& clock, size_t capacity)
    : build_(std::move(build)), clock_(clock), capacity_(capacity) {}

SenderCache::~SenderCache() { CloseAll(); }

base::Result<std::shared_ptr<LaneSender>> SenderCache::SenderFor(
    const store::Work& lane, int64_t version,
    const model::Destination& destination) {
  std::vector<std::shared_ptr<LaneSender>> closing;
  std::optional<base::Result<std::shared_ptr<LaneSender>>> built;
  {
    base::MutexLock lock(&mu_);
    const base::Clock::MonoTime now = clock_.MonoNow();
    if (auto it = entries_.find(lane); it != entries_.end()) {
      Entry& e = it->second;
      // The comparison is strict: after exactly 60 seconds the sender is replaced.
      if (e.version == version && now - e.used < kSenderIdle) {
        e.busy = true;
        return e.sender;
      }
      closing.push_back(std::move(e.sender));
      entries_.erase(it);
    }
    // A replaced entry is already gone here, so renewing a lane in a cache that is just full
    // evicts nobody.
    if (entries_.size() >= capacity_) {
      auto oldest = entries_.end();
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.busy) continue;
        if (oldest == entries_.end() || it->second.used < oldest->second.used) {
          oldest = it;
        }
      }
      if (oldest != entries_.end()) {
        closing.push_back(std::move(oldest->second.sender));
        entries_.erase(oldest);
      }
    }
    // The old entry is removed before the build, so a failed build leaves the lane with none.
    base::Result<std::shared_ptr<destination::Sender>> made =
        build_(destination);
    if (made.ok()) {
      auto sender = std::make_shared<LaneSender>(std::move(made).value());
      entries_[lane] = Entry{sender, version, now, true};
      built = std::move(sender);
    } else {
      built = made.error();
    }
  }
  for (const std::shared_ptr<LaneSender>& s : closing) s->get().Close();
  return *std::move(built);
}

void SenderCache::Release(const store::Work& lane,
                          const Delivery::Sender* sender) {
  base::MutexLock lock(&mu_);
  auto it = entries_.find(lane);
  // A sender that was replaced meanwhile must not mark its successor idle.
  if (it == entries_.end() || it->second.sender.get() != sender) return;
  it->second.busy = false;
  it->second.used = clock_.MonoNow();
}

void SenderCache::Discard(const store::Work& lane,
                          const Delivery::Sender* sender) {
  // Kept alive until closed, outside the lock, even when it was the
  // entry's last holder.
  std::shared_ptr<LaneSender> removed;
  {
    base::MutexLock lock(&mu_);
    auto it = entries_.find(lane);
    if (it != entries_.end() && it->second.sender.get() == sender) {
      removed = std::move(it->second.sender);
      entries_.erase(it);
    }
  }
  // Runs even when the entry holds another sender; a null sender or client is skipped.
  if (destination::Sender* s = sender != nullptr ? sender->client() : nullptr) {
    s->Close();
  }
}

void SenderCache::CloseAll() {
  std::map<store::Work, Entry> taken;
  {
    base::MutexLock lock(&mu_);
    taken.swap(entries_);
  }
  // Destroying the vector joins the threads, so the function returns only after every close.
  std::vector<std::jthread> closers;
  closers.reserve(taken.size());
  for (auto& kv : taken) {
    closers.emplace_back([s = kv.second.sender] { s->get().Close(); });
  }
}

size_t SenderCache::size() const {
  base::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace quorvane::engine
