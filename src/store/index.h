#pragma once

// The in-memory queue index of the store: lanes of due and backing-off
// entries per flow and destination, and the live usage per flow. The index
// holds entry metadata only; payloads stay in the journal.
//
// Thread-safety: none of its own; the store's mutex guards every use.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "src/store/transaction.h"

namespace quorvane::store {

// Names a lane: an empty `destination_id` is the flow's input lane, which
// holds received items and replayed outputs.
struct Work {
  std::string flow_id;
  std::string destination_id;

  bool operator==(const Work&) const = default;
  auto operator<=>(const Work&) const = default;
};

struct WorkHash {
  size_t operator()(const Work& w) const {
    const size_t a = std::hash<std::string>{}(w.flow_id);
    const size_t b = std::hash<std::string>{}(w.destination_id);
    return a ^ (b + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
  }
};

// Live queue usage of one flow. A flow without entries has no record.
struct Usage {
  int64_t bytes = 0;    // plaintext payload bytes, failed entries included
  int64_t pending = 0;  // entries in lanes: received and ready
  int64_t failed = 0;   // entries in the failed set

  bool operator==(const Usage&) const = default;
};

// A binary min-heap of entries that keeps each entry's `heap_index` current,
// so an entry can be removed from the middle by position. A ready heap orders
// by item ID; a delayed heap by `next_at`, then item ID.
class ItemHeap {
 public:
  explicit ItemHeap(bool delayed) : delayed_(delayed) {}

  bool delayed() const { return delayed_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // REQUIRES: !empty().
  Entry* Top() const { return entries_.front(); }

  void Push(Entry* e);
  // Removes and returns the smallest entry. REQUIRES: !empty().
  Entry* Pop();
  // Removes the entry at position `i` and returns it; its `heap_index`
  // becomes -1. REQUIRES: i < size().
  Entry* Remove(size_t i);

 private:
  bool Less(size_t i, size_t j) const;
  void Swap(size_t i, size_t j);
  void Up(size_t i);
  // True when the entry at `i` moved.
  bool Down(size_t i, size_t n);

  bool delayed_;
  std::vector<Entry*> entries_;
};

// One lane: entries due now, and entries backing off until their `next_at`.
struct Lane {
  ItemHeap ready{false};
  ItemHeap delayed{true};

  bool empty() const { return ready.empty() && delayed.empty(); }
  // Moves every entry due at `now_ms` from the delayed to the ready heap.
  void Promote(int64_t now_ms);
  // The lowest ready entry after promoting, or nullptr.
  Entry* Next(int64_t now_ms);
};

// The most lanes one `QueueWork` call returns.
inline constexpr size_t kMaxWork = 256;

}  // namespace quorvane::store
