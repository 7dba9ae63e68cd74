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
#include "src/store/pending.h"
#include "src/store/seal.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

// Entries looked at by one compaction step at most.
constexpr size_t kStepPositions = 64;
// Payload bytes gathered by one compaction step at most (the first entry of
// a step is always taken, whatever its size).
constexpr int64_t kStepBytes = int64_t{1} << 20;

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
  // must replay. They leave the journal under the lock; their files are
  // closed and deleted without it.
  std::vector<std::pair<uint64_t, std::shared_ptr<base::File>>> dropped;
  for (uint64_t n : journal_->Segments()) {
    if (n >= covered_active) break;
    if (referenced.contains(n)) continue;
    dropped.emplace_back(n, journal_->Drop(n));
  }
  mu_.Unlock();
  base::Error deleted = [&]() -> base::Error {
    for (auto& [n, file] : dropped) {
      QV_RETURN_IF_ERROR(
          Journal::DeleteSegment(env_, dir_, n, std::move(file)));
    }
    // 7.
    return env_->SyncDir(dir_);
  }();
  dropped.clear();
  mu_.Lock();
  return deleted;
}

void Store::MaintenanceLoop() {
  base::MutexLock lock(&mu_);
  for (;;) {
    maintenance_cv_.Wait(&mu_, [this]() QV_REQUIRES(mu_) {
      return maintenance_stop_ || maintenance_wanted_;
    });
    if (maintenance_stop_) return;
    if (!Available().ok()) {
      maintenance_wanted_ = false;
      maintenance_done_.SignalAll();
      continue;
    }
    // The records that started it are durable and applied: a failure does
    // not undo them, it only stops every later operation.
    if (base::Error err = RunMaintenanceLocked(); !err.ok() && err_.ok()) {
      err_ = WrapPrefix("原生日志维护失败：", err);
    }
  }
}

void Store::MaybeStartMaintenanceLocked() {
  if (maintaining_ || maintenance_wanted_ ||
      journal_->sequence() - checkpoint_sequence_ <
          options_.maintenance_records) {
    return;
  }
  maintenance_wanted_ = true;
  maintenance_cv_.SignalAll();
}

base::Error Store::RunMaintenanceLocked() {
  maintenance_done_.Wait(&mu_,
                         [this]() QV_REQUIRES(mu_) { return !maintaining_; });
  maintaining_ = true;
  maintenance_wanted_ = false;
  base::Error err = MaintainLocked();
  maintaining_ = false;
  ++maintenance_runs_;
  maintenance_done_.SignalAll();
  return err;
}

base::Error Store::MaintainLocked() {
  // 1. The entries of each sealed segment, in ID order, and their live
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

  // 2. Each step moves the live payloads of a few entries into the active
  // segment as one record, grouped with the ordinary commits. Payloads are
  // read with the lock released, from the segment held open.
  for (auto& [n, ids] : by_segment) {
    std::sort(ids.begin(), ids.end());
    if (!journal_->HasSegment(n)) continue;
    QV_ASSIGN_OR_RETURN(const int64_t size, journal_->SegmentSize(n));
    if (ids.empty() || live[n] > size / 2) continue;

    size_t pos = 0;
    while (pos < ids.size()) {
      QV_RETURN_IF_ERROR(Available());
      // 2a. The step's entries, as they are now. An entry that a queued
      // record changes is left where it is; the segment stays for it.
      std::vector<Entry> chosen;
      int64_t gathered = 0;
      for (size_t looked = 0; looked < kStepPositions && pos < ids.size();
           ++looked) {
        if (looked > 0 && gathered >= budget) break;
        const Entry* current = index_->Find(ids[pos]);
        if (current == nullptr || current->ref.segment != n ||
            pending_->FindItem(ids[pos]) != nullptr) {
          ++pos;
          continue;
        }
        if (!chosen.empty() && gathered + current->ref.size > budget) break;
        chosen.push_back(*current);
        gathered += current->ref.size;
        ++pos;
      }
      if (chosen.empty()) continue;
      std::shared_ptr<base::File> segment = journal_->Pin(n);
      if (segment == nullptr) return ErrPayloadFile;

      // 2b. The reads.
      std::vector<std::string> payloads(chosen.size());
      mu_.Unlock();
      base::Error read;
      for (size_t i = 0; i < chosen.size() && read.ok(); ++i) {
        read = Journal::ReadPayload(*segment, chosen[i], *aead_, &payloads[i]);
      }
      segment.reset();
      mu_.Lock();
      QV_RETURN_IF_ERROR(read);

      // 2c. Looked up again: while the lock was released the entry may have
      // been retried, replayed, deleted or moved, or be about to be.
      WaitForTurnLocked();
      QV_RETURN_IF_ERROR(Available());
      Transaction tx;
      std::vector<std::string_view> views;
      for (size_t i = 0; i < chosen.size(); ++i) {
        const Entry* current = FindEntry(chosen[i].item.id);
        if (current == nullptr || current->ref != chosen[i].ref ||
            pending_->FindItem(chosen[i].item.id) != nullptr) {
          continue;
        }
        Entry& moved = tx.entries.emplace_back(*current);
        moved.heap_index = -1;
        moved.in_delayed_heap = false;
        moved.embedded = true;
        moved.ref = PayloadRef{};
        moved.ref.size = static_cast<int64_t>(payloads[i].size());
        views.push_back(payloads[i]);
      }
      if (!tx.entries.empty()) {
        QV_RETURN_IF_ERROR(CommitLocked(views, std::move(tx)));
      }
    }
  }

  // 3.
  return CheckpointLocked();
}

base::Error Store::Check() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  // The active segment is longer than the journal says while a group is
  // being written.
  WaitForGroupLocked();
  if (!repair_.ok()) {
    QV_RETURN_IF_ERROR(RepairLocked());
    QV_RETURN_IF_ERROR(Available());
  }
  return journal_->Check();
}

}  // namespace quorvane::store
