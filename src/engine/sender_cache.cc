#include "src/engine/sender_cache.h"

#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace quorvane::engine {

using destination::Sender;

SenderCache::SenderCache(Build build, const base::Clock& clock, size_t capacity)
    : build_(std::move(build)), clock_(clock), capacity_(capacity) {}

SenderCache::~SenderCache() { CloseAll(); }

base::Result<std::shared_ptr<Sender>> SenderCache::SenderFor(
    const store::Work& lane, int64_t version,
    const model::Destination& destination) {
  std::vector<std::shared_ptr<Sender>> closing;
  std::optional<base::Result<std::shared_ptr<Sender>>> built;
  {
    base::MutexLock lock(&mu_);
    const base::Clock::MonoTime now = clock_.MonoNow();
    if (auto it = entries_.find(lane); it != entries_.end()) {
      Entry& e = it->second;
      if (e.version == version && now - e.used < kSenderIdle) {
        e.busy = true;
        return e.sender;
      }
      closing.push_back(std::move(e.sender));
      entries_.erase(it);
    }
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
    built = build_(destination);
    if (built->ok()) entries_[lane] = Entry{**built, version, now, true};
  }
  for (const std::shared_ptr<Sender>& s : closing) s->Close();
  return *std::move(built);
}

void SenderCache::Release(const store::Work& lane,
                          const std::shared_ptr<Sender>& sender) {
  base::MutexLock lock(&mu_);
  auto it = entries_.find(lane);
  if (it == entries_.end() || it->second.sender != sender) return;
  it->second.busy = false;
  it->second.used = clock_.MonoNow();
}

void SenderCache::Discard(const store::Work& lane,
                          const std::shared_ptr<Sender>& sender) {
  {
    base::MutexLock lock(&mu_);
    auto it = entries_.find(lane);
    if (it != entries_.end() && it->second.sender == sender) {
      entries_.erase(it);
    }
  }
  if (sender != nullptr) sender->Close();
}

void SenderCache::CloseAll() {
  std::map<store::Work, Entry> taken;
  {
    base::MutexLock lock(&mu_);
    taken.swap(entries_);
  }
  std::vector<std::jthread> closers;
  closers.reserve(taken.size());
  for (auto& kv : taken) {
    closers.emplace_back([s = kv.second.sender] { s->Close(); });
  }
}

size_t SenderCache::size() const {
  base::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace quorvane::engine
