// Keeping the journal bounded: the checkpoint (a sealed snapshot of the whole
// state, after which the segments it covers can go), compaction of mostly
// dead segments, and the health check.

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "src/base/env.h"
#include "src/store/audit_ring.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/journal.h"
#include "src/store/seal.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

// Entries looked at by one compaction step at most.
constexpr size_t kStepPositions = 64;
// Payload bytes gathered by one compaction step at most (the first entry of
// a step is always taken, whatever its size).
constexpr int64_t kStepBytes = int64_t{4} << 20;

}  // namespace

Transaction Store::StateLocked() const {
  Transaction state;
  config_->CopyTo(&state);
  state.entries.reserve(index_->entries().size());
  for (const auto& [id, entry] : index_->entries()) {
    Entry& copy = state.entries.emplace_back(*entry);
    copy.embedded = false;
    copy.heap_index = -1;
    copy.in_delayed_heap = false;
  }
  state.queue_sequence = index_->queue_sequence();
  state.audits = audits_->Records();
  return state;
}

base::Error Store::CheckpointLocked() {
  // 1. The copy is taken under the lock; everything after it may change
  // while the snapshot is sealed and written.
  Snapshot snapshot;
  snapshot.sequence = journal_->sequence();
  snapshot.state = StateLocked();
  const uint64_t covered_active = journal_->active();

  // 2. Sealing and the fsynced write run without the lock.
  mu_.Unlock();
  base::Error written = [&]() -> base::Error {
    QV_ASSIGN_OR_RETURN(std::string json, EncodeSnapshot(snapshot));
    QV_ASSIGN_OR_RETURN(std::string sealed, Seal(*aead_, json));
    return base::AtomicFile(env_, base::JoinPath(dir_, "checkpoint"), sealed);
  }();
  mu_.Lock();

  // 3. A failed write leaves the previous checkpoint and every segment.
  QV_RETURN_IF_ERROR(written);

  // 4.
  if (snapshot.sequence > checkpoint_sequence_) {
    checkpoint_sequence_ = snapshot.sequence;
  }

  // 5. Segments still needed: the active one, and every segment a payload
  // of the copy or of the current index lies in (entries may have been
  // written or moved while the lock was released).
  std::set<uint64_t> referenced{journal_->active()};
  for (const Entry& e : snapshot.state.entries) {
    referenced.insert(e.ref.segment);
  }
  for (const auto& [id, e] : index_->entries()) {
    referenced.insert(e->ref.segment);
  }

  // 6. Every record after the snapshot lies in `covered_active` or later, so
  // an older segment that no payload needs holds nothing the next start
  // must replay.
  for (uint64_t n : journal_->Segments()) {
    if (n >= covered_active) break;
    if (referenced.contains(n)) continue;
    QV_RETURN_IF_ERROR(journal_->RemoveSegment(n));
  }

  // 7.
  return env_->SyncDir(dir_);
}

base::Error Store::MaintainLocked() {
  // 1.
  if (maintaining_) return {};
  maintaining_ = true;
  struct Done {
    Store* s;
    ~Done() QV_NO_THREAD_SAFETY_ANALYSIS {
      // Runs as MaintainLocked returns, with mu_ held.
      s->maintaining_ = false;
      s->maintenance_done_.SignalAll();
    }
  } done{this};

  // 2. The entries of each sealed segment, in ID order, and their live
  // (sealed) bytes.
  std::map<uint64_t, std::vector<int64_t>> by_segment;
  std::map<uint64_t, int64_t> live;
  for (uint64_t n : journal_->Segments()) {
    if (n != journal_->active()) by_segment[n];
  }
  for (const auto& [id, e] : index_->entries()) {
    auto it = by_segment.find(e->ref.segment);
    if (it == by_segment.end()) continue;
    it->second.push_back(id);
    live[e->ref.segment] += e->ref.length;
  }

  const int64_t budget = std::min(options_.segment_bytes / 2, kStepBytes);

  // 3.
  for (auto& [n, ids] : by_segment) {
    std::sort(ids.begin(), ids.end());
    if (!journal_->HasSegment(n)) continue;
    QV_ASSIGN_OR_RETURN(const int64_t size, journal_->SegmentSize(n));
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
        const Entry* current = index_->Find(ids[pos]);
        if (current == nullptr || current->ref.segment != n) {
          ++pos;
          continue;
        }
        if (!tx.entries.empty() && gathered + current->ref.size > budget) {
          break;
        }
        QV_ASSIGN_OR_RETURN(std::string payload,
                            journal_->ReadPayload(*current));
        Entry& moved = tx.entries.emplace_back(*current);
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
        QV_RETURN_IF_ERROR(journal_->Append(views, tx));
        Apply(std::move(tx));
      }
      // Let ordinary operations and acknowledgement groups in between steps.
      mu_.Unlock();
      std::this_thread::yield();
      mu_.Lock();
      if (closed_) return ErrClosed;
      QV_RETURN_IF_ERROR(err_);
    }
  }

  // 4.
  return CheckpointLocked();
}

base::Error Store::Check() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return journal_->Check();
}

}  // namespace quorvane::store
