// The commit pipeline: records queued by concurrent callers, sealed in
// their own threads, written back to back in groups that share one
// fdatasync, applied in order, and answered each with its own result.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/store/aead.h"
#include "src/store/audit_ring.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/journal.h"
#include "src/store/pending.h"
#include "src/store/record.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

// A group ends at this many records or bytes (its first record is always
// taken, whatever its size).
constexpr size_t kMaxGroupRecords = 256;
constexpr size_t kMaxGroupBytes = size_t{16} << 20;
// A thread keeps its frame buffer between records up to this size.
constexpr size_t kKeptFrameBytes = size_t{8} << 20;

}  // namespace

struct Store::Writer {
  Transaction tx;
  std::span<const std::string_view> payloads;
  uint64_t sequence = 0;
  // The sealed frame: the first `size` bytes of its caller's buffer.
  const std::string* frame = nullptr;
  size_t size = 0;
  base::Error sealed;    // a failure to seal or frame
  bool ready = false;    // sealed (or failed to)
  bool written = false;  // in the journal, waiting for an fdatasync
  uint64_t segment = 0;  // where it was written
  int64_t offset = 0;
  bool done = false;
  base::Error result;
  // Woken when done, or when it may write or sync for others.
  base::CondVar cv;
};

bool Store::WriterReady(const Writer* w) { return w->ready; }

Store::ExclusiveScope::ExclusiveScope(Store* s) : s_(s) {
  ++s_->exclusive_waiting_;
  s_->commit_cv_.Wait(&s_->mu_, [this]() QV_REQUIRES(s_->mu_) {
    return !s_->exclusive_ && s_->writers_.empty();
  });
  --s_->exclusive_waiting_;
  s_->exclusive_ = true;
}

Store::ExclusiveScope::~ExclusiveScope() {
  s_->exclusive_ = false;
  s_->commit_cv_.SignalAll();
}

void Store::WaitForTurnLocked() {
  commit_cv_.Wait(&mu_, [this]() QV_REQUIRES(mu_) {
    return !exclusive_ && exclusive_waiting_ == 0;
  });
}

void Store::WaitForGroupLocked() {
  commit_cv_.Wait(&mu_, [this]() QV_REQUIRES(mu_) {
    return !writing_ && !syncing_ && written_ == 0;
  });
}

base::Error Store::Available() const {
  if (closed_) return ErrClosed;
  return err_;
}

bool Store::MayWriteLocked(const Writer* w) const {
  if (!failure_.ok() || writing_ || written_ >= writers_.size() ||
      writers_[written_] != w || !w->ready) {
    return false;
  }
  // A new segment starts, and the active one is cut back to its synced end,
  // only once everything before is synced: one fdatasync of the active
  // segment covers every record written, and nothing written is cut away.
  if (w->sealed.ok() && err_.ok() &&
      (!repair_.ok() ||
       journal_->NeedsRotation(static_cast<int64_t>(w->size)))) {
    return written_ == 0 && !syncing_;
  }
  return true;
}

bool Store::MaySyncLocked(const Writer* w) const {
  return failure_.ok() && !syncing_ && w->written;
}

base::Error Store::CommitLocked(std::span<const std::string_view> payloads,
                                Transaction tx) {
  QV_RETURN_IF_ERROR(Available());
  // A failed write or fdatasync is failing the queue (the I/O in flight
  // ends first): this record was prepared against the pending view, which
  // still holds the failed records' changes (item IDs, counters, cursor
  // pages), so it fails with them.
  if (!failure_.ok()) return failure_;
  Writer w;
  w.tx = std::move(tx);
  w.payloads = payloads;
  w.sequence = ++next_sequence_;
  pending_->Add(w.sequence, w.tx, *index_);
  writers_.push_back(&w);

  // Sealing runs without the lock, into this thread's own frame buffer:
  // reused record after record, so it is neither allocated nor filled again.
  thread_local std::string frame;
  const RecordLimits limits = journal_->limits();
  mu_.Unlock();
  auto size =
      EncodeRecord(*aead_, w.sequence, w.payloads, w.tx, limits, &frame);
  mu_.Lock();
  w.frame = &frame;
  if (size.ok()) {
    w.size = *size;
  } else {
    w.sealed = size.error();
  }
  w.ready = true;

  // Each caller sleeps on its own condition until it is done, or until it
  // is the first record not yet written (it writes the sealed records
  // behind it as one group) or the oldest one waiting for an fdatasync (it
  // syncs everything written so far). Groups are written while the previous
  // one syncs.
  bool synced = false;
  for (;;) {
    w.cv.Wait(&mu_, [&]() QV_REQUIRES(mu_) {
      return w.done || MayWriteLocked(&w) || MaySyncLocked(&w);
    });
    if (w.done) break;
    if (MayWriteLocked(&w)) {
      WriteGroupLocked();
    } else {
      SyncLocked();
      synced = true;
    }
  }
  // Records written while this caller's fdatasync ran wait for the next
  // one; starting it here keeps the disk busy where waking one of their
  // callers first would leave it idle. Once only, so no caller is kept.
  if (synced && written_ > 0 && !syncing_ && err_.ok() && failure_.ok()) {
    SyncLocked();
  }
  // Nobody reads the frame any more.
  if (frame.size() > kKeptFrameBytes) std::string().swap(frame);
  return w.result;
}

// What a failure concerns, and what stays failed afterwards:
//
// - Every queued record fails with it, not just the group whose I/O
//   failed: each was sealed with a sequence number that follows the failed
//   ones (replay refuses a gap), and was prepared against their changes
//   through the pending view. Records an fdatasync in flight covers are the
//   exception: when it succeeds they are durable and are applied first.
// - A failure for want of a resource that comes back (descriptors, space:
//   base::ErrResourceExhausted) ends there; the next commit tries again.
//   Every other failure (an I/O error, a record that cannot be sealed) is
//   damage the store cannot reason about and becomes the sticky error.
void Store::FailQueueLocked(base::Error err) {
  if (err_.ok() && !base::Is(err, base::ErrResourceExhausted)) err_ = err;
  if (failure_.ok()) failure_ = std::move(err);
  FinishFailureLocked();
}

void Store::FinishFailureLocked() {
  // The write or fdatasync in flight finishes it: until then the queue's
  // positions are that thread's.
  if (failure_.ok() || writing_ || syncing_) return;
  for (Writer* w : writers_) {
    w->result = failure_;
    w->done = true;
    w->cv.Signal();
  }
  writers_.clear();
  written_ = 0;
  pending_->Clear();
  // The sequence goes back to the last durable record, and the next group
  // is placed at the active segment's synced end (see RepairLocked).
  next_sequence_ = journal_->sequence();
  journal_->Rewind();
  failure_ = {};
  WakeLocked();
}

// After a failed write or fdatasync the bytes of the active segment after
// its synced end are unknown: a write may have landed in part (a torn frame,
// or whole frames of records whose callers were told they failed), and after
// a failed fdatasync the kernel may have dropped the dirty pages or marked
// them clean without writing them, so a later fdatasync could report
// success for bytes that never reached the disk. Rewriting those records is
// therefore never trusted; they failed. Two ways on were possible: roll to a
// new segment, or cut the active one back to its synced end. Rolling needs
// a new descriptor (the very thing missing after EMFILE) and still leaves a
// torn tail in what becomes a middle segment, which replay refuses; so the
// active segment is cut back (ftruncate) and the cut is made durable
// (fdatasync) before anything is written after it. The new records then
// start on a durable boundary and a crash at any point leaves only what a
// crash during a normal append leaves: a torn or zero-filled tail of the
// last segment, which replay cuts away. Until the cut succeeds the bytes
// after the synced end are never read back: nothing refers to them.
base::Error Store::RepairLocked() {
  std::shared_ptr<base::File> file = journal_->Active();
  const int64_t tail = journal_->tail();
  writing_ = true;
  mu_.Unlock();
  base::Error err = file->Truncate(tail);
  if (err.ok()) err = file->DataSync();
  file.reset();
  mu_.Lock();
  writing_ = false;
  if (err.ok()) repair_ = {};
  WakeLocked();
  return err;
}

void Store::WakeLocked() {
  // The first record not yet written may write; the oldest written one may
  // sync. Either may be sealing still: it looks for itself when it is done.
  if (written_ < writers_.size()) writers_[written_]->cv.Signal();
  if (written_ > 0) writers_.front()->cv.Signal();
  // Exclusive operations wait for an empty queue, the health check for
  // synced writes, retries for an entry's record.
  commit_cv_.SignalAll();
}

void Store::WriteGroupLocked() {
  Writer* first = writers_[written_];
  // 1. A record that could not be sealed fails the queue and sticks; so
  // does an earlier sticky error (no record after it is written).
  if (err_.ok() && !first->sealed.ok()) {
    FailQueueLocked(WrapPrefix("原生日志写入失败：", first->sealed));
    return;
  }
  if (!err_.ok()) {
    FailQueueLocked(err_);
    return;
  }

  // 2. Bytes of a failed write or fdatasync are cut away first (no record
  // waits for an fdatasync then, see MayWriteLocked).
  if (!repair_.ok()) {
    if (base::Error err = RepairLocked(); !err.ok()) {
      FailQueueLocked(WrapPrefix("原生日志写入失败：", err));
      return;
    }
  }

  // 3. Records are never split: a record that would carry the active
  // segment past its size starts a new one, created without the lock (no
  // record waits for an fdatasync then, see MayWriteLocked).
  if (journal_->NeedsRotation(static_cast<int64_t>(first->size))) {
    const uint64_t n = journal_->active() + 1;
    writing_ = true;
    mu_.Unlock();
    auto file = Journal::CreateSegment(env_, dir_, n);
    mu_.Lock();
    writing_ = false;
    if (!file.ok()) {
      FailQueueLocked(WrapPrefix("原生日志写入失败：", file.error()));
      return;
    }
    journal_->Install(n, std::move(file).value());
  }

  // 4. The group: the sealed records after those written, in order, as far
  // as they fit the active segment and one write.
  auto place = journal_->Place(static_cast<int64_t>(first->size));
  if (!place.ok()) {
    FailQueueLocked(WrapPrefix("原生日志写入失败：", place.error()));
    return;
  }
  std::vector<std::string_view> frames;
  int64_t end = place->offset;
  size_t bytes = 0;
  for (size_t i = written_; i < writers_.size(); ++i) {
    Writer* w = writers_[i];
    if (!w->ready || !w->sealed.ok()) break;
    if (!frames.empty() &&
        (frames.size() == kMaxGroupRecords ||
         bytes + w->size > kMaxGroupBytes ||
         !journal_->Fits(end, static_cast<int64_t>(w->size)))) {
      break;
    }
    frames.emplace_back(w->frame->data(), w->size);
    w->segment = place->segment;
    w->offset = end;
    end += static_cast<int64_t>(w->size);
    bytes += w->size;
  }

  // 5. One gathering write without the lock. The frames stay put: their
  // callers wait for this group.
  writing_ = true;
  mu_.Unlock();
  base::Error err = place->file->WriteV(place->offset, frames);
  mu_.Lock();
  writing_ = false;
  if (!err.ok()) {
    err = WrapPrefix("原生日志写入失败：", err);
    // Part of the group may be on the file.
    if (repair_.ok()) repair_ = err;
    FailQueueLocked(std::move(err));
    return;
  }
  if (!failure_.ok()) {
    // The fdatasync that ran meanwhile failed: this group follows records
    // that failed, and the cut will take its bytes away.
    FinishFailureLocked();
    return;
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    writers_[written_ + i]->written = true;
  }
  written_ += frames.size();
  journal_->Wrote(end);
  WakeLocked();
}

void Store::SyncLocked() {
  // Everything written so far, all in the active segment, is covered by
  // this fdatasync; records written meanwhile wait for the next.
  const size_t covered = written_;
  const int64_t end = journal_->written();
  std::shared_ptr<base::File> file = journal_->Active();
  syncing_ = true;
  mu_.Unlock();
  base::Error err = file->DataSync();
  file.reset();
  mu_.Lock();
  syncing_ = false;

  // Each caller gets the result of the fdatasync that covered its record;
  // memory changes only for durable records, in record order.
  if (!err.ok()) {
    // Records written after this fdatasync began are not known durable
    // either; they fail with it, and their bytes are cut away.
    err = WrapPrefix("原生日志写入失败：", err);
    if (repair_.ok()) repair_ = err;
    FailQueueLocked(std::move(err));
    return;
  }
  journal_->Advance(end, writers_[covered - 1]->sequence);
  for (size_t i = 0; i < covered; ++i) {
    Writer* w = writers_.front();
    writers_.pop_front();
    --written_;
    for (Entry& e : w->tx.entries) {
      if (!e.embedded) continue;
      e.ref.segment = w->segment;
      e.ref.offset += w->offset;
    }
    Apply(std::move(w->tx));
    pending_->Applied(w->sequence);
    w->done = true;
    w->cv.Signal();
  }
  ++groups_written_;
  records_written_ += covered;
  largest_group_ = std::max(largest_group_, covered);
  MaybeStartMaintenanceLocked();
  WakeLocked();
  // A write that failed while this fdatasync ran fails the rest now.
  FinishFailureLocked();
}

void Store::Apply(Transaction&& tx) {
  // The parts hold disjoint state, so each applies its share in the
  // transaction's order.
  for (AuditRecord& record : tx.audits) audits_->Apply(std::move(record));
  config_->Apply(tx);
  index_->Apply(tx);
}

// --- The pending view ---

const Entry* Store::FindEntry(int64_t id, bool* unplaced) const {
  if (unplaced != nullptr) *unplaced = false;
  if (const PendingState::Item* p = pending_->FindItem(id); p != nullptr) {
    if (!p->entry) return nullptr;
    if (unplaced != nullptr) *unplaced = p->unplaced;
    return &*p->entry;
  }
  return index_->Find(id);
}

model::Stats Store::StoredStats(std::string_view flow_id) const {
  if (const model::Stats* queued = pending_->Counter(flow_id)) return *queued;
  return config_->StoredStats(flow_id);
}

const std::string* Store::SettingValue(std::string_view key) const {
  if (const std::string* queued = pending_->Setting(key)) return queued;
  return config_->Setting(key);
}

int64_t Store::NextItemId() const {
  return std::max(index_->queue_sequence(), pending_->queue_sequence()) + 1;
}

int64_t Store::QueueBytes() const {
  return index_->bytes() + pending_->bytes();
}

int64_t Store::FlowQueueBytes(std::string_view flow_id) const {
  return index_->UsageOf(flow_id).bytes + pending_->FlowBytes(flow_id);
}

}  // namespace quorvane::store
