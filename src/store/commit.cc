// The commit pipeline: records queued by concurrent callers, sealed in
// their own threads, written back to back in groups that share one
// fdatasync, applied in order, and answered each with its own result.

#include <algorithm>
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
  base::Error sealed;  // a failure to seal or frame
  bool ready = false;  // sealed (or failed to)
  bool done = false;
  base::Error result;
  // Woken when done, or when it is at the front and may lead a group.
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
  commit_cv_.Wait(&mu_, [this]() QV_REQUIRES(mu_) { return !writing_; });
}

base::Error Store::Available() const {
  if (closed_) return ErrClosed;
  return err_;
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

  // Each caller sleeps on its own condition, woken once: when its group is
  // done, or when it reaches the front and leads the next group.
  w.cv.Wait(&mu_, [&]() QV_REQUIRES(mu_) {
    return w.done || (writers_.front() == &w && !writing_);
  });
  if (!w.done) WriteGroupLocked();
  // Nobody reads the frame any more.
  if (frame.size() > kKeptFrameBytes) std::string().swap(frame);
  return w.result;
}

void Store::FailGroupLocked(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    Writer* w = writers_.front();
    writers_.pop_front();
    w->result = err_;
    w->done = true;
    w->cv.Signal();
  }
  GroupEndedLocked();
}

void Store::GroupEndedLocked() {
  // The next front leads when it is sealed; if it is still sealing, it
  // finds itself at the front when it is done.
  if (!writers_.empty()) writers_.front()->cv.Signal();
  // Exclusive operations wait for an empty queue, the health check for the
  // end of a write, retries for an entry's record.
  commit_cv_.SignalAll();
}

void Store::WriteGroupLocked() {
  Writer* first = writers_.front();
  // 1. A sticky error fails what is queued; a record that could not be
  // sealed becomes one. Either way no record after it is written.
  if (err_.ok() && !first->sealed.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", first->sealed);
  }
  if (!err_.ok()) {
    pending_->Clear();
    size_t ready = 0;
    while (ready < writers_.size() && writers_[ready]->ready) ++ready;
    FailGroupLocked(ready);
    return;
  }

  // 2. The group: the sealed records at the front, in order, as far as they
  // fit the active segment (records are never split) and one write.
  auto place = journal_->Place(static_cast<int64_t>(first->size));
  if (!place.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", place.error());
    pending_->Clear();
    FailGroupLocked(1);
    return;
  }
  std::vector<std::string_view> frames;
  std::vector<int64_t> offsets;
  int64_t end = place->offset;
  size_t bytes = 0;
  for (Writer* w : writers_) {
    if (!w->ready || !w->sealed.ok()) break;
    if (!frames.empty() &&
        (frames.size() == kMaxGroupRecords ||
         bytes + w->size > kMaxGroupBytes ||
         !journal_->Fits(end, static_cast<int64_t>(w->size)))) {
      break;
    }
    frames.emplace_back(w->frame->data(), w->size);
    offsets.push_back(end);
    end += static_cast<int64_t>(w->size);
    bytes += w->size;
  }

  // 3. One write and one fdatasync for the whole group, without the lock.
  // The frames stay put: their callers wait for this group.
  writing_ = true;
  mu_.Unlock();
  base::Error err = place->file->WriteV(place->offset, frames);
  if (err.ok()) err = place->file->DataSync();
  mu_.Lock();
  writing_ = false;

  // 4. Each caller gets the group's result; memory changes only for a
  // durable group, in record order.
  if (!err.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", err);
    pending_->Clear();
    FailGroupLocked(frames.size());
    return;
  }
  journal_->Advance(end, writers_[frames.size() - 1]->sequence);
  for (size_t i = 0; i < frames.size(); ++i) {
    Writer* w = writers_.front();
    writers_.pop_front();
    for (Entry& e : w->tx.entries) {
      if (!e.embedded) continue;
      e.ref.segment = place->segment;
      e.ref.offset += offsets[i];
    }
    Apply(std::move(w->tx));
    pending_->Applied(w->sequence);
    w->done = true;
    w->cv.Signal();
  }
  ++groups_written_;
  records_written_ += frames.size();
  largest_group_ = std::max(largest_group_, frames.size());
  MaybeStartMaintenanceLocked();
  GroupEndedLocked();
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
