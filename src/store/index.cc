/*
 * Keeps an in-memory index of queued and failed items, holding their metadata but no payload
 * bytes. Apply feeds it one transaction at a time through Remove and Add, which keep byte totals,
 * per-flow usage, the failed set and the lanes in step. items_ owns the entries, while the heaps
 * and failed_ hold raw pointers to them, so an entry has to leave those before it is destroyed. A
 * lane is one flow and destination pair with a ready heap and a delayed heap; lookups first move
 * due entries to ready, so they modify the lane even though they hand out const entries.
 */
#include "src/store/index.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "src/base/clock.h"

namespace quorvane::store {

// --- ItemHeap ---

bool ItemHeap::Less(size_t i, size_t j) const {
  // The delayed heap sorts by due time with the ID breaking ties; the ready heap ignores next_at,
  // so an item that waited for a retry regains its place by ID.
  const Entry* a = entries_[i];
  const Entry* b = entries_[j];
  if (delayed_ && a->next_at != b->next_at) return a->next_at < b->next_at;
  return a->item.id < b->item.id;
}

void ItemHeap::Swap(size_t i, size_t j) {
  std::swap(entries_[i], entries_[j]);
  // The stored positions must follow every move, because QueueIndex::Remove goes straight to
  // heap_index instead of searching.
  entries_[i]->heap_index = static_cast<int>(i);
  entries_[j]->heap_index = static_cast<int>(j);
}

void ItemHeap::Up(size_t i) {
  while (i > 0) {
    const size_t parent = (i - 1) / 2;
    if (!Less(i, parent)) break;
    Swap(i, parent);
    i = parent;
  }
}

// Sifts within the first n slots only, so Remove can keep the outgoing entry parked in the last
// one. The result tells whether anything moved.
bool ItemHeap::Down(size_t i0, size_t n) {
  size_t i = i0;
  for (;;) {
    const size_t left = 2 * i + 1;
    if (left >= n) break;
    size_t child = left;
    if (const size_t right = left + 1; right < n && Less(right, left)) {
      child = right;
    }
    if (!Less(child, i)) break;
    Swap(i, child);
    i = child;
  }
  return i > i0;
}

void ItemHeap::Push(Entry* e) {
  e->heap_index = static_cast<int>(entries_.size());
  e->in_delayed_heap = delayed_;
  entries_.push_back(e);
  Up(entries_.size() - 1);
}

Entry* ItemHeap::Pop() { return Remove(0); }

// The heap must not be empty, or `last` would wrap around.
Entry* ItemHeap::Remove(size_t i) {
  const size_t last = entries_.size() - 1;
  if (i != last) {
    Swap(i, last);
    // The entry brought in from the end may come from another subtree and sort before its new
    // parent, so it is sifted up when it did not go down.
    if (!Down(i, last)) Up(i);
  }
  Entry* e = entries_.back();
  entries_.pop_back();
  e->heap_index = -1;
  return e;
}

// Works only on a heap ordered by ID, which is why lanes call it on `ready`. With IDs 3, 5, 4 in
// the array and `id` 3, the root is looked through, then 4 and 5 are compared and 4 is returned.
Entry* ItemHeap::FirstAbove(int64_t id,
                             const std::unordered_set<int64_t>* skip) const {
  // An entry above `id` is the lowest of its subtree, so the walk stops
  // there; only entries at or below `id` (those a pass has read and not
  // yet settled) and skipped ones (being acknowledged) are looked through.
  Entry* best = nullptr;
  std::vector<size_t> stack;
  if (!entries_.empty()) stack.push_back(0);
  while (!stack.empty()) {
    const size_t i = stack.back();
    stack.pop_back();
    Entry* e = entries_[i];
    if (e->item.id > id && (skip == nullptr || !skip->contains(e->item.id))) {
      if (best == nullptr || e->item.id < best->item.id) best = e;
      continue;
    }
    for (size_t child = 2 * i + 1; child <= 2 * i + 2; ++child) {
      if (child < entries_.size()) stack.push_back(child);
    }
  }
  return best;
}

// --- Lane ---

void Lane::Promote(int64_t now_ms) {
  // An entry due exactly at now_ms counts as due, matching the test in QueueIndex::Add.
  while (!delayed.empty() && delayed.Top()->next_at <= now_ms) {
    ready.Push(delayed.Pop());
  }
}

Entry* Lane::Next(int64_t now_ms) {
  Promote(now_ms);
  return ready.empty() ? nullptr : ready.Top();
}

Entry* Lane::NextAfter(int64_t after_id, int64_t now_ms,
                       const std::unordered_set<int64_t>* skip) {
  Promote(now_ms);
  return ready.FirstAbove(after_id, skip);
}

// --- QueueIndex ---

QueueIndex::QueueIndex(const base::Clock& clock) : clock_(clock) {}

int64_t QueueIndex::NowMs() const { return base::UnixMillis(clock_.WallNow()); }

// Removals come first, and an entry whose ID is already indexed replaces the old one. The entries
// are moved out of `tx`. The sequence only grows: at 10, re-adding item 8 leaves it at 10.
void QueueIndex::Apply(Transaction& tx) {
  for (int64_t id : tx.remove) Remove(id);
  for (Entry& entry : tx.entries) {
    const int64_t id = entry.item.id;
    Remove(id);
    entry.embedded = false;
    Add(std::make_unique<Entry>(std::move(entry)));
    if (id > queue_sequence_) queue_sequence_ = id;
  }
  if (tx.queue_sequence > queue_sequence_) queue_sequence_ = tx.queue_sequence;
  // The flow's entries (only a crafted journal leaves any) keep their
  // lanes; its usage record goes.
  if (!tx.delete_flow.empty()) usage_.erase(tx.delete_flow);
}

// Expects the ID not to be indexed: overwriting its items_ slot would destroy an entry the heaps
// may still point to. Sizes come from ref.size, so clearing the payload does not affect the
// totals.
void QueueIndex::Add(std::unique_ptr<Entry> entry) {
  // The index never holds payload bytes.
  entry->item.payload.clear();
  entry->heap_index = -1;
  entry->in_delayed_heap = false;
  bytes_ += entry->ref.size;
  const int64_t id = entry->item.id;
  Usage& usage = usage_[entry->item.flow_id];
  usage.bytes += entry->ref.size;
  // Failed entries join no lane, so the lookups for due work cannot return them.
  if (entry->item.state == model::kStateFailed) {
    failed_[id] = entry.get();
    ++usage.failed;
  } else {
    Lane& lane = lanes_[Work{entry->item.flow_id, entry->item.destination_id}];
    if (NowMs() < entry->next_at) {
      lane.delayed.Push(entry.get());
    } else {
      lane.ready.Push(entry.get());
    }
    ++usage.pending;
  }
  items_[id] = std::move(entry);
}

// An unknown ID is ignored, which lets Apply call this before each Add.
void QueueIndex::Remove(int64_t id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  Entry* e = it->second.get();
  bytes_ -= e->ref.size;
  bool was_failed = false;
  if (auto f = failed_.find(id); f != failed_.end()) {
    failed_.erase(f);
    was_failed = true;
  } else if (e->heap_index >= 0) {
    auto lane = lanes_.find(Work{e->item.flow_id, e->item.destination_id});
    if (lane != lanes_.end()) {
      ItemHeap& heap =
          e->in_delayed_heap ? lane->second.delayed : lane->second.ready;
      heap.Remove(static_cast<size_t>(e->heap_index));
      // Dropping empty lanes keeps the scans in NextOfFlow and DueWork limited to lanes that hold
      // entries.
      if (lane->second.empty()) lanes_.erase(lane);
    }
  }
  // A flow deleted while it still had entries (only a crafted journal can
  // say so) has no usage record left to charge.
  if (auto u = usage_.find(e->item.flow_id); u != usage_.end()) {
    Usage& usage = u->second;
    if (was_failed) {
      --usage.failed;
    } else {
      --usage.pending;
    }
    usage.bytes -= e->ref.size;
    if (usage.pending + usage.failed <= 0) usage_.erase(u);
  }
  // Goes last because it frees the entry that `e` points to.
  items_.erase(it);
}

const Entry* QueueIndex::Find(int64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

Usage QueueIndex::UsageOf(std::string_view flow_id) const {
  auto it = usage_.find(flow_id);
  return it == usage_.end() ? Usage{} : it->second;
}

const Entry* QueueIndex::Next(const Work& work, int64_t now_ms) {
  auto it = lanes_.find(work);
  if (it == lanes_.end()) return nullptr;
  return it->second.Next(now_ms);
}

const Entry* QueueIndex::NextAfter(const Work& work, int64_t after_id,
                                   int64_t now_ms,
                                   const std::unordered_set<int64_t>* skip) {
  auto it = lanes_.find(work);
  if (it == lanes_.end()) return nullptr;
  return it->second.NextAfter(after_id, now_ms, skip);
}

// Compares the heads of the flow's lanes, each already the lowest due ID of its lane.
const Entry* QueueIndex::NextOfFlow(std::string_view flow_id, int64_t now_ms) {
  const Entry* best = nullptr;
  for (auto& [work, lane] : lanes_) {
    if (work.flow_id != flow_id) continue;
    const Entry* head = lane.Next(now_ms);
    if (head != nullptr && (best == nullptr || head->item.id < best->item.id)) {
      best = head;
    }
  }
  return best;
}

std::vector<Work> QueueIndex::DueWork(int64_t now_ms, size_t max) {
  std::vector<std::pair<int64_t, const Work*>> due;
  for (auto& [work, lane] : lanes_) {
    if (Entry* head = lane.Next(now_ms); head != nullptr) {
      // Pointing at the map's keys avoids copying Work for lanes beyond `max`; lane.Next moves
      // entries between heaps but adds or erases no lane.
      due.emplace_back(head->item.id, &work);
    }
  }
  const size_t keep = std::min(due.size(), max);
  // Only the first `keep` places need sorting: heads 9, 4 and 7 with `max` 2 give the lanes of 4
  // and 7.
  std::partial_sort(
      due.begin(), due.begin() + static_cast<ptrdiff_t>(keep), due.end(),
      [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Work> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(*due[i].second);
  return out;
}

std::vector<std::string> QueueIndex::PendingFlows() const {
  // usage_ is ordered by the flow ID's bytes already.
  std::vector<std::string> out;
  for (const auto& [flow, usage] : usage_) {
    // Flows left with nothing but failed items still have a usage record and are passed over here.
    if (usage.pending > 0) out.push_back(flow);
  }
  return out;
}

std::vector<int64_t> QueueIndex::FailedIds(size_t limit) const {
  std::vector<int64_t> ids;
  ids.reserve(std::min(failed_.size(), limit));
  // failed_ is keyed by ID, so walking it backwards yields the highest IDs first.
  for (auto it = failed_.rbegin(); it != failed_.rend() && ids.size() < limit;
       ++it) {
    ids.push_back(it->first);
  }
  return ids;
}

}  // namespace quorvane::store
