#pragma once

// The in-memory queue index of the store: every entry by item ID, lanes of
// due and backing-off entries per flow and destination, the failed set and
// the live usage per flow. The index holds entry metadata only; payloads
// stay in the journal.
//
// Thread-safety: none of its own; the owner serialises every call (the
// store holds its mutex).

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "src/store/queue.h"
#include "src/store/transaction.h"

namespace quorvane::base {
class Clock;
}  // namespace quorvane::base

namespace quorvane::store {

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
  // The entry with the lowest item ID above `id` that `skip` does not
  // hold, or nullptr. Walks only the entries at or below `id`, the skipped
  // ones, and their children. REQUIRES: a ready heap.
  Entry* FirstAbove(int64_t id,
                    const std::unordered_set<int64_t>* skip = nullptr) const;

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
  // The lowest ready entry with an item ID above `after_id` and not in
  // `skip` after promoting, or nullptr.
  Entry* NextAfter(int64_t after_id, int64_t now_ms,
                   const std::unordered_set<int64_t>* skip = nullptr);
};

// The most lanes one `QueueWork` call returns.
inline constexpr size_t kMaxWork = 256;

class QueueIndex {
 public:
  // `clock` decides whether an added entry is due; it must outlive the
  // index.
  explicit QueueIndex(const base::Clock& clock);
  QueueIndex(const QueueIndex&) = delete;
  QueueIndex& operator=(const QueueIndex&) = delete;

  // The queue's share of applying a transaction, in the transaction's
  // order: removals, then entries (each replacing its ID; `embedded`
  // cleared), then the queue sequence, then the usage of a deleted flow.
  // Consumes tx.remove and tx.entries.
  void Apply(Transaction& tx);
  // Adds `entry`, dropping any payload bytes it carries. REQUIRES: no entry
  // with its ID.
  void Add(std::unique_ptr<Entry> entry);
  // Removes the entry with `id`, if any.
  void Remove(int64_t id);

  // nullptr when absent.
  const Entry* Find(int64_t id) const;
  const std::unordered_map<int64_t, std::unique_ptr<Entry>>& entries() const {
    return items_;
  }
  // The lane's lowest due entry after promoting due ones, or nullptr.
  const Entry* Next(const Work& work, int64_t now_ms);
  // The same among the entries with an item ID above `after_id`, passing
  // over those in `skip`.
  const Entry* NextAfter(const Work& work, int64_t after_id, int64_t now_ms,
                         const std::unordered_set<int64_t>* skip = nullptr);
  // The lowest due entry over every lane of the flow, or nullptr.
  const Entry* NextOfFlow(std::string_view flow_id, int64_t now_ms);
  // The lanes with due work, ordered by the lowest due item ID of each lane,
  // at most `max` of them.
  std::vector<Work> DueWork(int64_t now_ms, size_t max);
  // The flow IDs with pending entries, ascending.
  std::vector<std::string> PendingFlows() const;
  // The flow's usage; zeros when it has none.
  Usage UsageOf(std::string_view flow_id) const;
  // The newest failed entries' IDs, newest first, at most `limit`.
  std::vector<int64_t> FailedIds(size_t limit) const;

  // Logical payload bytes of all entries.
  int64_t bytes() const { return bytes_; }
  // The highest item ID ever applied.
  int64_t queue_sequence() const { return queue_sequence_; }
  size_t failed_count() const { return failed_.size(); }
  size_t lane_count() const { return lanes_.size(); }

 private:
  int64_t NowMs() const;

  const base::Clock& clock_;
  // Every entry by item ID, and the failed ones (the same objects).
  std::unordered_map<int64_t, std::unique_ptr<Entry>> items_;
  std::map<int64_t, Entry*> failed_;
  int64_t bytes_ = 0;
  int64_t queue_sequence_ = 0;
  // Lanes exist exactly while they hold an entry; usage records while the
  // flow has pending or failed entries.
  std::unordered_map<Work, Lane, WorkHash> lanes_;
  std::map<std::string, Usage, std::less<>> usage_;
};

}  // namespace quorvane::store
