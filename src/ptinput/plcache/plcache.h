#pragma once

// The expiring cache that `cache_set()` and `cache_get()` share across the
// records of one script object.
//
// Items live on a timing wheel: `num_slots` slots visited one per
// `interval` by the cache's run loop, each item in the slot where its
// lifetime ends, with the number of full turns still to wait. An item is
// never removed before its lifetime has passed, and at most two intervals
// after; until then `Get` returns it.
//
// Threads: the cache owns its run loop, started by the constructor and
// stopped and joined by `Stop` or the destructor. `Set` stores under the
// write lock itself, so it never waits for the loop.
//
// Thread-safety: safe for concurrent use. Stored values are handed out as
// they are: a list or map is shared, not copied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/mutex.h"
#include "src/pelidra/ast/value.h"

namespace quorvane::ptinput::plcache {

inline constexpr base::ErrorSentinel ErrCacheClosed{"cache is closed"};
inline constexpr base::ErrorSentinel ErrIllegalArguments{"illegal arguments"};

struct Options {
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  int num_slots = 60;
  const base::Clock* clock = &base::SystemClock();
};

class Cache {
 public:
  // Starts the run loop. REQUIRES: interval > 0, num_slots > 0; the clock
  // outlives the cache.
  explicit Cache(Options opts = Options());
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The value stored under `key` into `*value` and whether there is one;
  // ErrCacheClosed after Stop.
  base::Error Get(std::string_view key, pelidra::ast::Value* value,
                  bool* found) const QV_EXCLUDES(mu_);
  // Stores `value` under `key` for `expiration`, replacing an item of that
  // key. ErrIllegalArguments for an expiration of 0 or less, ErrCacheClosed
  // after Stop.
  base::Error Set(std::string_view key, pelidra::ast::Value value,
                  std::chrono::nanoseconds expiration) QV_EXCLUDES(mu_);
  // Ends the run loop and drops every item; later calls do nothing.
  void Stop() QV_EXCLUDES(mu_, stop_mu_);

 private:
  struct Item {
    std::string key;
    pelidra::ast::Value value;
    int64_t circle;  // full turns of the wheel still to wait
  };
  using Slot = std::list<Item>;
  struct Place {
    size_t slot;
    Slot::iterator item;
  };

  void Run(base::Context ctx);
  // One step of the wheel: expires the items of the next slot.
  void Tick() QV_REQUIRES(mu_);

  const std::chrono::nanoseconds interval_;
  const base::Clock& clock_;

  mutable base::WriterPreferringMutex mu_;
  bool stopped_ QV_GUARDED_BY(mu_) = false;
  std::vector<Slot> slots_ QV_GUARDED_BY(mu_);
  size_t ticked_pos_ QV_GUARDED_BY(mu_) = 0;
  std::map<std::string, Place, std::less<>> items_ QV_GUARDED_BY(mu_);

  // Held by the first Stop until the loop has ended.
  base::Mutex stop_mu_;
  base::CancelFunc cancel_ QV_GUARDED_BY(stop_mu_);
  std::jthread loop_ QV_GUARDED_BY(stop_mu_);
};

}  // namespace quorvane::ptinput::plcache
