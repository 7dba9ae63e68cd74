#pragma once

// The engine's sender cache: one sender per lane, kept with its connections
// between passes.
//
// A lane worker takes its lane's sender at its first branch (`SenderFor`),
// keeps it for the pass, discards it after a failed send or a version
// change (`Discard`) and hands it back when the pass ends (`Release`). An
// entry is reused while it was built for the same version and was handed
// back less than kSenderIdle ago; otherwise it is replaced. When the cache
// holds `capacity` entries, a new one evicts the idle entry handed back
// longest ago; when every entry is busy the cache grows past its capacity.
//
// Thread-safety: every method may be called from any thread. Senders are
// built under the cache's mutex, never closed or used for sending under
// it. Only the worker of a lane takes its sender, and a lane has at most one
// worker, so a cached sender is used by one thread at a time.

#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "src/base/clock.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/destination/sender.h"
#include "src/engine/engine.h"
#include "src/model/model.h"
#include "src/store/queue.h"

namespace quorvane::engine {

// A destination's sender as the engine's lane workers hold it.
class LaneSender final : public Delivery::Sender {
 public:
  explicit LaneSender(std::shared_ptr<destination::Sender> sender)
      : sender_(std::move(sender)) {}
  destination::Sender& get() const { return *sender_; }
  destination::Sender* client() const override { return sender_.get(); }

 private:
  const std::shared_ptr<destination::Sender> sender_;
};

// The lane-worker slots of an engine, and so the senders it caches.
inline constexpr size_t kSenderCacheCapacity = 32;
// How long a handed-back sender stays reusable.
inline constexpr std::chrono::seconds kSenderIdle{60};

class SenderCache {
 public:
  using Build =
      std::function<base::Result<std::shared_ptr<destination::Sender>>(
          const model::Destination&)>;

  // `build` makes the sender of a destination (the engine's: New over its
  // shared client). REQUIRES: `clock` outlives the cache.
  SenderCache(Build build, const base::Clock& clock,
              size_t capacity = kSenderCacheCapacity);
  // Closes what is still cached.
  ~SenderCache();
  SenderCache(const SenderCache&) = delete;
  SenderCache& operator=(const SenderCache&) = delete;

  // The lane's sender for `version`, marked busy: the cached one when it
  // still serves, else a new one (closing the replaced and the evicted
  // entries' senders). The build's error leaves no entry.
  base::Result<std::shared_ptr<LaneSender>> SenderFor(
      const store::Work& lane, int64_t version,
      const model::Destination& destination) QV_EXCLUDES(mu_);

  // Hands `sender` back: idle from now on, when it is still the lane's.
  void Release(const store::Work& lane, const Delivery::Sender* sender)
      QV_EXCLUDES(mu_);

  // Drops the lane's entry when it holds `sender`, and closes the client
  // `sender` carries either way.
  void Discard(const store::Work& lane, const Delivery::Sender* sender)
      QV_EXCLUDES(mu_);

  // Takes every entry out and closes their senders side by side, each on a
  // thread of its own, returning when all are closed. REQUIRES: no sender
  // of the cache is in use.
  void CloseAll() QV_EXCLUDES(mu_);

  size_t size() const QV_EXCLUDES(mu_);

 private:
  struct Entry {
    std::shared_ptr<LaneSender> sender;
    int64_t version = 0;
    base::Clock::MonoTime used{};
    bool busy = false;
  };

  const Build build_;
  const base::Clock& clock_;
  const size_t capacity_;
  mutable base::Mutex mu_;
  std::map<store::Work, Entry> entries_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::engine
