#pragma once

// Point windows: context around interesting records of a stream.
//
// A window belongs to one stream, named by key names and their values (the
// host and file of a log line, say). While not hit it remembers the points
// of the last `before` records of its stream that the script dropped (an
// empty slot for a record kept anyway); a hit releases them and passes the
// dropped points of the next records through, `after` moves in all.
//
// Windows are keyed by record values, so a pool bounds what it holds: at
// most `max_windows` windows and `max_slots` remembered points over all of
// them (`before` is capped to fit). Registering a new window beyond either
// limit retires and removes the windows registered least recently.
// Remembered points are copies, owned by their window.
//
// Thread-safety: `WindowPool` and `PtWindow` are safe for concurrent use;
// the pool's lock is taken before a window's. A `PtRing` belongs to its
// window and is used under the window's lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/point/point.h"

namespace quorvane::ptinput::ptwindow {

// Hands points back to the point model's pool. This process installs no
// point pool, so they are simply released.
void PutbackPoints(std::vector<point::Point> points);

// A fixed number of slots written round-robin.
class PtRing {
 public:
  // Fails with "invalid ring size: N" for a size of 0 or less.
  static base::Result<PtRing> New(int size);

  // Writes the next slot (empty when `pt` is nullopt); a point it overwrites
  // goes to PutbackPoints.
  void Put(std::optional<point::Point> pt);
  // The points of the non-empty slots in slot order (from slot 0, not from
  // the oldest), emptying those slots. The write position stays.
  std::vector<point::Point> Clean();

  size_t size() const { return ring_.size(); }

 private:
  explicit PtRing(size_t size) : ring_(size) {}

  std::vector<std::optional<point::Point>> ring_;
  size_t pos_ = 0;
};

class PtWindow {
 public:
  // Not hit; a ring of `before` slots when `before` is above 0.
  PtWindow(int before, int after);

  // One move, with the record's point when the script dropped it: while not
  // hit, remembers it (or an empty slot) and returns nothing; while hit,
  // counts one move down and returns the remembered points followed by a
  // copy of `pt`.
  std::vector<point::Point> Move(const point::Point* pt) QV_EXCLUDES(mu_);
  // The next `after` moves pass points through.
  void Hit() QV_EXCLUDES(mu_);
  // Retires the window: it remembers nothing more and lets go of what it
  // holds. Hit and Move keep working.
  void Deprecated() QV_EXCLUDES(mu_);

  int before() const { return before_; }
  int after() const { return after_; }

 private:
  const int before_;
  const int after_;
  base::Mutex mu_;
  std::optional<PtRing> ring_ QV_GUARDED_BY(mu_);
  int hit_ QV_GUARDED_BY(mu_) = 0;
  bool disable_insert_ QV_GUARDED_BY(mu_) = false;
};

struct PoolLimits {
  size_t max_windows = 4096;
  size_t max_slots = 65536;
};

class WindowPool {
 public:
  explicit WindowPool(PoolLimits limits = PoolLimits());

  // Creates the window of (names, values) unless it exists; an existing one
  // keeps its settings and contents. Marks it the most recently registered.
  void Register(int before, int after, const std::vector<std::string>& names,
                const std::vector<std::string>& values) QV_EXCLUDES(mu_);
  // Null when there is no such window.
  std::shared_ptr<PtWindow> Get(const std::vector<std::string>& names,
                                const std::vector<std::string>& values) const
      QV_EXCLUDES(mu_);
  // Retires every window; the windows stay in the pool.
  void Deprecated() QV_EXCLUDES(mu_);

  size_t windows() const QV_EXCLUDES(mu_);

 private:
  // FNV-1a of the names run together, of the values run together, and the
  // number of names.
  using Key = std::tuple<uint64_t, uint64_t, size_t>;
  struct Entry {
    std::shared_ptr<PtWindow> window;
    std::list<Key>::iterator recent;
    size_t slots;
  };
  static Key KeyOf(const std::vector<std::string>& names,
                   const std::vector<std::string>& values);
  // Retires and removes the least recently registered window.
  void EvictOldest() QV_REQUIRES(mu_);

  const PoolLimits limits_;
  mutable base::WriterPreferringMutex mu_;
  std::map<Key, Entry> pool_ QV_GUARDED_BY(mu_);
  std::list<Key> recent_ QV_GUARDED_BY(mu_);  // most recent first
  size_t slots_ QV_GUARDED_BY(mu_) = 0;
};

}  // namespace quorvane::ptinput::ptwindow
