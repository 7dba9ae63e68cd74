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
  if (writing_ || written_ >= writers_.size() || writers_[written_] != w ||
      !w->ready) {
    return false;
  }
  // A new segment starts only once everything before it is synced, so that
  // one fdatasync of the active segment covers every record written.
  if (w->sealed.ok() && err_.ok() &&
      journal_->NeedsRotation(static_cast<int64_t>(w->size))) {
    return written_ == 0 && !syncing_;
  }
  return true;
}

bool Store::MaySyncLocked(const Writer* w) const {
  return !syncing_ && w->written;
}

base::Error Store::CommitLocked(std::span<const std::string_view> payloads,
                                Transaction tx) {
  QV_RETURN_IF_ERROR(Available());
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
  if (synced && written_ > 0 && !syncing_ && err_.ok()) SyncLocked();
  // Nobody reads the frame any more.
  if (frame.size() > kKeptFrameBytes) std::string().swap(frame);
  return w.result;
}

void Store::FailLocked(size_t from, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Writer* w = writers_[from + i];
    w->result = err_;
    w->done = true;
    w->cv.Signal();
  }
  writers_.erase(writers_.begin() + static_cast<ptrdiff_t>(from),
                 writers_.begin() + static_cast<ptrdiff_t>(from + count));
  if (from < written_) written_ -= std::min(written_ - from, count);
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
  // 1. A sticky error fails what is sealed and not written; a record that
  // could not be sealed becomes one. Either way no record after it is
  // written. Records written before stay for their fdatasync.
  if (err_.ok() && !first->sealed.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", first->sealed);
  }
  if (!err_.ok()) {
    pending_->Clear();
    size_t ready = 0;
    while (written_ + ready < writers_.size() &&
           writers_[written_ + ready]->ready) {
      ++ready;
    }
    FailLocked(written_, ready);
    WakeLocked();
    return;
  }

  // 2. Records are never split: a record that would carry the active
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
      err_ = WrapPrefix("原生日志写入失败：", file.error());
      pending_->Clear();
      FailLocked(written_, 1);
      WakeLocked();
      return;
    }
    journal_->Install(n, std::move(file).value());
  }

  // 3. The group: the sealed records after those written, in order, as far
  // as they fit the active segment and one write.
  auto place = journal_->Place(static_cast<int64_t>(first->size));
  if (!place.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", place.error());
    pending_->Clear();
    FailLocked(written_, 1);
    WakeLocked();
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

  // 4. One gathering write without the lock. The frames stay put: their
  // callers wait for this group.
  writing_ = true;
  mu_.Unlock();
  base::Error err = place->file->WriteV(place->offset, frames);
  mu_.Lock();
  writing_ = false;
  if (!err.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", err);
    pending_->Clear();
    FailLocked(written_, frames.size());
    WakeLocked();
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
    if (err_.ok()) err_ = WrapPrefix("原生日志写入失败：", err);
    pending_->Clear();
    // Records written after this fdatasync began are not known durable
    // either; they fail with it.
    FailLocked(0, written_);
    WakeLocked();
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
