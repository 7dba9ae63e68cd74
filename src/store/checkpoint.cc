// Keeping the journal bounded: the checkpoint (a sealed snapshot of the whole
// state, after which the segments it covers can go), compaction of mostly
// dead segments, and the health check.

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "src/store/store.h"

namespace quorvane::store {
namespace {

constexpr base::ErrorSentinel ErrActiveMissing{"活动日志缺失"};
constexpr base::ErrorSentinel ErrActiveBoundary{"活动日志边界异常"};

// Entries looked at by one compaction step at most.
constexpr size_t kStepPositions = 64;
// Payload bytes gathered by one compaction step at most (the first entry of
// a step is always taken, whatever its size).
constexpr int64_t kStepBytes = int64_t{4} << 20;

}  // namespace

Transaction Store::StateLocked() const {
  Transaction state;
  state.settings = settings_;
  state.destinations = destinations_;
  state.flows.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) state.flows.push_back(flow);
  state.versions.reserve(versions_.size());
  for (const auto& [id, body] : versions_) state.versions.push_back({id, body});
  state.entries.reserve(items_.size());
  for (const auto& [id, entry] : items_) {
    Entry& copy = state.entries.emplace_back(*entry);
    copy.embedded = false;
    copy.heap_index = -1;
    copy.in_delayed_heap = false;
  }
  state.counters.reserve(counters_.size());
  for (const auto& [id, stats] : counters_) state.counters.push_back(stats);
  state.deliveries.reserve(deliveries_.size());
  for (const auto& [key, stats] : deliveries_) {
    DeliveryCounter& d = state.deliveries.emplace_back();
    d.flow = std::get<0>(key);
    d.version = std::get<1>(key);
    d.stats = stats;
    d.stats.destination_id = std::get<2>(key);
  }
  state.checkpoints.reserve(checkpoints_.size());
  for (const auto& [key, value] : checkpoints_) {
    state.checkpoints.push_back({key.first, key.second, value});
  }
  state.queue_sequence = queue_sequence_;
  state.version_sequence = version_sequence_;
  state.audits.reserve(audits_.size());
  for (size_t i = 0; i < audits_.size(); ++i) {
    state.audits.push_back(audits_[(audit_start_ + i) % audits_.size()]);
  }
  return state;
}

base::Error Store::CheckpointLocked(Lock& lock) {
  // 1. The copy is taken under the lock; everything after it may change
  // while the snapshot is sealed and written.
  Snapshot snapshot;
  snapshot.sequence = sequence_;
  snapshot.state = StateLocked();
  const uint64_t covered_active = active_;

  // 2. Sealing and the fsynced write run without the lock.
  lock.unlock();
  base::Error written = [&]() -> base::Error {
    QV_ASSIGN_OR_RETURN(std::string json, EncodeSnapshot(snapshot));
    QV_ASSIGN_OR_RETURN(std::string sealed, Seal(json));
    return base::AtomicFile(env_, base::JoinPath(dir_, "checkpoint"), sealed);
  }();
  lock.lock();

  // 3. A failed write leaves the previous checkpoint and every segment.
  QV_RETURN_IF_ERROR(written);

  // 4.
  if (snapshot.sequence > checkpoint_sequence_) {
    checkpoint_sequence_ = snapshot.sequence;
  }

  // 5. Segments still needed: the active one, and every segment a payload
  // of the copy or of the current index lies in (entries may have been
  // written or moved while the lock was released).
  std::set<uint64_t> referenced{active_};
  for (const Entry& e : snapshot.state.entries)
    referenced.insert(e.ref.segment);
  for (const auto& [id, e] : items_) referenced.insert(e->ref.segment);

  // 6. Every record after the snapshot lies in `covered_active` or later, so
  // an older segment that no payload needs holds nothing the next start
  // must replay.
  for (auto it = files_.begin();
       it != files_.end() && it->first < covered_active;) {
    if (referenced.contains(it->first)) {
      ++it;
      continue;
    }
    const uint64_t n = it->first;
    base::Error closed = it->second->Close();
    it = files_.erase(it);
    QV_RETURN_IF_ERROR(closed);
    QV_RETURN_IF_ERROR(env_->Remove(SegmentPath(n)));
  }

  // 7.
  return env_->SyncDir(dir_);
}

base::Error Store::MaintainLocked(Lock& lock) {
  // 1.
  if (maintaining_) return {};
  maintaining_ = true;
  struct Done {
    Store* s;
    ~Done() {
      s->maintaining_ = false;
      s->maintenance_done_.notify_all();
    }
  } done{this};

  // 2. The entries of each sealed segment, in ID order, and their live
  // (sealed) bytes.
  std::map<uint64_t, std::vector<int64_t>> by_segment;
  std::map<uint64_t, int64_t> live;
  for (const auto& [n, file] : files_) {
    if (n != active_) by_segment[n];
  }
  for (const auto& [id, e] : items_) {
    auto it = by_segment.find(e->ref.segment);
    if (it == by_segment.end()) continue;
    it->second.push_back(id);
    live[e->ref.segment] += e->ref.length;
  }

  const int64_t budget = std::min(options_.segment_bytes / 2, kStepBytes);

  // 3.
  for (auto& [n, ids] : by_segment) {
    std::sort(ids.begin(), ids.end());
    auto file = files_.find(n);
    if (file == files_.end()) continue;
    QV_ASSIGN_OR_RETURN(const int64_t size, file->second->Size());
    if (ids.empty() || live[n] > size / 2) continue;

    size_t pos = 0;
    while (pos < ids.size()) {
      Transaction tx;
      std::vector<std::string> payloads;
      int64_t gathered = 0;
      for (size_t looked = 0; looked < kStepPositions && pos < ids.size();
           ++looked) {
        if (looked > 0 && gathered >= budget) break;
        // Looked up again: the entry may have been retried, replayed,
        // deleted or moved while the lock was released.
        auto it = items_.find(ids[pos]);
        if (it == items_.end() || it->second->ref.segment != n) {
          ++pos;
          continue;
        }
        const Entry& current = *it->second;
        if (!tx.entries.empty() && gathered + current.ref.size > budget) break;
        QV_ASSIGN_OR_RETURN(std::string payload, ReadPayload(current));
        Entry& moved = tx.entries.emplace_back(current);
        moved.heap_index = -1;
        moved.in_delayed_heap = false;
        moved.embedded = true;
        moved.ref = PayloadRef{};
        moved.ref.size = static_cast<int64_t>(payload.size());
        gathered += moved.ref.size;
        payloads.push_back(std::move(payload));
        ++pos;
      }
      if (!tx.entries.empty()) {
        std::vector<std::string_view> views(payloads.begin(), payloads.end());
        QV_RETURN_IF_ERROR(Append(views, tx));
      }
      // Let ordinary operations and acknowledgement groups in between steps.
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
      if (closed_) return ErrClosed;
      QV_RETURN_IF_ERROR(err_);
    }
  }

  // 4.
  return CheckpointLocked(lock);
}

base::Error Store::Check() {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  auto it = files_.find(active_);
  if (active_ == 0 || it == files_.end()) return ErrActiveMissing;
  QV_ASSIGN_OR_RETURN(const int64_t size, it->second->Size());
  if (size != tail_) return ErrActiveBoundary;
  return {};
}

}  // namespace quorvane::store
