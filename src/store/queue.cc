// The durable queue's operations: the reads the delivery engine drives
// (QueueWork, NextOutput, Next, QueueFlows), enqueue of input batches,
// transform into output branches, retry of failed attempts, and the failure
// list (samples, replay and discard).

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "src/base/context.h"
#include "src/base/json/record.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/model/json.h"
#include "src/store/aead.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/journal.h"
#include "src/store/pending.h"
#include "src/store/record.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

constexpr base::ErrorSentinel ErrFlowDisabled{"数据流已停用"};
constexpr base::ErrorSentinel ErrEmptyOutput{"输出载荷不能为空"};
constexpr base::ErrorSentinel ErrSampleTooLarge{
    "样本超过 256 KiB，请在原 Worker 检查"};
constexpr base::ErrorSentinel ErrNotPublished{"先发布数据流"};

constexpr std::string_view kDiscardSetting = "failure-discards";

struct Discard {
  int64_t at = 0;
  std::string flow_id;
  int64_t item_id = 0;
};

base::Result<std::vector<Discard>> DecodeDiscards(std::string_view text) {
  std::vector<Discard> out;
  if (text.empty()) return out;
  QV_ASSIGN_OR_RETURN(base::json::Value doc, model::ParseJson(text));
  if (doc.is_null()) return out;
  auto type_error = [] {
    return base::Error::New(
        "json: cannot unmarshal into Go value of type []store.discard");
  };
  if (!doc.is_array()) return type_error();
  for (const base::json::Value& v : doc.array()) {
    Discard& d = out.emplace_back();
    if (v.is_null()) continue;
    if (!v.is_object()) return type_error();
    if (const base::json::Value* f = v.Find("At");
        f != nullptr && !f->is_null()) {
      if (!base::json::IntegerFits(*f, &d.at)) {
        return type_error();
      }
    }
    if (const base::json::Value* f = v.Find("FlowID");
        f != nullptr && !f->is_null()) {
      if (!f->is_string()) return type_error();
      d.flow_id = f->string_value();
    }
    if (const base::json::Value* f = v.Find("ItemID");
        f != nullptr && !f->is_null()) {
      if (!base::json::IntegerFits(*f, &d.item_id)) {
        return type_error();
      }
    }
  }
  return out;
}

base::Result<std::string> EncodeDiscards(const std::vector<Discard>& list) {
  base::JsonWriter w;
  w.BeginArray();
  for (const Discard& d : list) {
    w.BeginObject();
    w.IntMember("At", d.at);
    w.StringMember("FlowID", d.flow_id);
    w.IntMember("ItemID", d.item_id);
    w.EndObject();
  }
  w.EndArray();
  return w.Finish();
}

}  // namespace

// --- Reads ---

base::Error Store::ReadItemLocked(const Entry* entry, model::Item* item) const {
  std::string buf = std::move(item->payload);
  if (entry == nullptr) {
    *item = model::Item{};
    return ErrNotFound;
  }
  *item = entry->item;
  // A copy of the entry and its segment, held open: compaction may drop
  // the segment meanwhile, but not close it under this read.
  const Entry copy = *entry;
  std::shared_ptr<base::File> segment = journal_->Pin(copy.ref.segment);
  if (segment == nullptr) return ErrPayloadFile;
  mu_.Unlock();
  base::Error err = Journal::ReadPayload(*segment, copy, *aead_, &buf);
  segment.reset();
  mu_.Lock();
  QV_RETURN_IF_ERROR(err);
  item->payload = std::move(buf);
  return {};
}

base::Result<std::vector<Work>> Store::QueueWork() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return index_->DueWork(NowMs(), kMaxWork);
}

template <typename Pick>
base::Error Store::ReadItem(model::Item* item, Pick pick) {
  std::string buf = std::move(item->payload);
  PayloadRef ref;
  std::shared_ptr<base::File> segment;
  {
    base::MutexLock lock(&mu_);
    if (base::Error err = Available(); !err.ok()) {
      *item = model::Item{};
      return err;
    }
    const Entry* chosen = pick();
    if (chosen == nullptr) {
      *item = model::Item{};
      return ErrNotFound;
    }
    *item = chosen->item;
    // The payload's place and its segment, held open: compaction may drop
    // the segment meanwhile, but not close it under this read.
    ref = chosen->ref;
    segment = journal_->Pin(ref.segment);
    if (segment == nullptr) return ErrPayloadFile;
  }
  QV_RETURN_IF_ERROR(Journal::ReadPayload(*segment, ref, item->id,
                                          item->flow_id, *aead_, &buf));
  item->payload = std::move(buf);
  return {};
}

base::Error Store::NextOutput(const Work& work, model::Item* item) {
  return ReadItem(
      item, [&]() QV_REQUIRES(mu_) { return index_->Next(work, NowMs()); });
}

base::Error Store::NextOutputAfter(const Work& work, int64_t after_id,
                                   model::Item* item) {
  return ReadItem(item, [&]() QV_REQUIRES(mu_) {
    return index_->NextAfter(work, after_id, NowMs(), &acking_);
  });
}

base::Error Store::Next(std::string_view flow_id, model::Item* item) {
  return ReadItem(item, [&]() QV_REQUIRES(mu_) {
    return index_->NextOfFlow(flow_id, NowMs());
  });
}

base::Result<std::vector<std::string>> Store::QueueFlows() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return index_->PendingFlows();
}

// --- Enqueue, transform, retry ---

base::Error Store::Enqueue(const base::Context& ctx, std::string_view flow_id,
                           int64_t version_id, int64_t queue_bytes,
                           const model::Batch& batch) {
  return EnqueueGuard(ctx, flow_id, version_id, queue_bytes, batch, {});
}

base::Error Store::EnqueueGuard(const base::Context& ctx,
                                std::string_view flow_id, int64_t version_id,
                                int64_t queue_bytes, const model::Batch& batch,
                                const std::function<base::Error()>& guard) {
  return EnqueueMany(ctx, flow_id, version_id, queue_bytes,
                     std::span<const model::Batch>(&batch, 1), guard);
}

base::Error Store::EnqueueMany(const base::Context& ctx,
                               std::string_view flow_id, int64_t version_id,
                               int64_t queue_bytes,
                               std::span<const model::Batch> batches,
                               const std::function<base::Error()>& guard) {
  // 1, 2. The encoding runs without the lock.
  QV_RETURN_IF_ERROR(ctx.Err());
  if (batches.empty()) return {};
  std::vector<std::string> payloads;
  payloads.reserve(batches.size());
  int64_t size = 0;
  for (const model::Batch& batch : batches) {
    QV_ASSIGN_OR_RETURN(payloads.emplace_back(), model::MarshalJson(batch));
    size += static_cast<int64_t>(payloads.back().size());
  }

  // 3.
  base::MutexLock lock(&mu_);
  WaitForTurnLocked();
  QV_RETURN_IF_ERROR(ctx.Err());
  // 4.
  if (guard) QV_RETURN_IF_ERROR(guard());
  // 5.
  QV_RETURN_IF_ERROR(Available());

  // 6. The version must be one of this flow's: a source running another
  // flow's version would otherwise file its batches under the wrong routing
  // and quota.
  const FlowRecord* flow = config_->FindFlow(flow_id);
  if (flow == nullptr) return ErrNotFound;
  if (!flow->enabled) return ErrFlowDisabled;
  QV_ASSIGN_OR_RETURN(const std::string owner,
                      config_->VersionFlow(version_id));
  if (owner != flow_id) return ErrNotFound;

  // 7. Accepted when both totals stay within their limits afterwards.
  // Both sides stay far from overflow: a unit of input is bounded far below
  // 2^62 bytes. Records still being written count.
  if (QueueBytes() + size > max_bytes_ ||
      FlowQueueBytes(flow_id) + size > queue_bytes) {
    return ErrQueueFull;
  }

  // 8.
  model::Stats stats = StoredStats(flow_id);
  stats.received += static_cast<int64_t>(batches.size());
  Transaction tx;
  tx.entries.reserve(batches.size());
  const int64_t first_id = NextItemId();
  const int64_t now = NowMs();
  // The open pages of each cursor key, as the batches before leave them.
  std::map<std::string, std::vector<CursorPage>, std::less<>> pages;
  for (size_t i = 0; i < batches.size(); ++i) {
    const model::Batch& batch = batches[i];
    Entry& entry = tx.entries.emplace_back();
    entry.item.id = first_id + static_cast<int64_t>(i);
    entry.item.flow_id = std::string(flow_id);
    entry.item.version_id = version_id;
    entry.item.state = std::string(model::kStateReceived);
    entry.item.created_at = now;
    entry.embedded = true;
    entry.ref.size = static_cast<int64_t>(payloads[i].size());
    // As sealing sets it, so that the metadata measured is the metadata
    // sealed.
    entry.ref.length = entry.ref.size + static_cast<int64_t>(kSealOverhead);

    // 9. A paginated batch opens a page; its cursor is where the source
    // resumes after a restart.
    if (batch.cursor_key.empty() || batch.next_cursor.empty()) continue;
    entry.item.receipt = entry.item.id;
    entry.item.cursor_key = batch.cursor_key;
    auto open = pages.find(batch.cursor_key);
    if (open == pages.end()) {
      QV_ASSIGN_OR_RETURN(std::vector<CursorPage> stored,
                          CursorPages(flow_id, batch.cursor_key));
      open = pages.emplace(batch.cursor_key, std::move(stored)).first;
    }
    if (open->second.size() >= kMaxCursorPages) return ErrQueueFull;
    open->second.push_back({entry.item.id, batch.next_cursor, 1});
    tx.checkpoints.push_back(
        {std::string(flow_id), batch.cursor_key, batch.next_cursor});
  }
  for (auto& [key, list] : pages) {
    QV_RETURN_IF_ERROR(SaveCursorPages(tx, flow_id, key, std::move(list)));
  }
  tx.counters.push_back(std::move(stats));
  // A record the encoder would refuse is never queued: a refused seal
  // would stop the store. One batch's metadata always fits.
  if (batches.size() > 1 && !MetadataFits(tx)) return ErrEnqueueTooLarge;

  // 10.
  std::vector<std::string_view> views(payloads.begin(), payloads.end());
  QV_RETURN_IF_ERROR(CommitLocked(views, std::move(tx)));
  wake_.Notify();
  return {};
}

struct Store::TransformRecord {
  Transaction tx;
  std::vector<std::string_view> payloads;
  std::vector<size_t> accepted;  // positions in the inputs
  size_t taken = 0;
};

base::Error Store::Transform(const model::Item& input,
                             const std::vector<TransformOutput>& outputs,
                             int64_t dropped) {
  const TransformInput one[] = {{&input, outputs, dropped}};
  return TransformMany(one).front();
}

std::vector<base::Error> Store::TransformMany(
    std::span<const TransformInput> inputs) {
  std::vector<base::Error> results(inputs.size());
  base::MutexLock lock(&mu_);
  size_t next = 0;
  while (next < inputs.size()) {
    WaitForTurnLocked();
    if (base::Error err = Available(); !err.ok()) {
      std::fill(results.begin() + static_cast<ptrdiff_t>(next), results.end(),
                err);
      break;
    }
    // A record whose metadata the encoder would refuse is never queued
    // (a refused seal would stop the store): fewer inputs go first, and a
    // single input that cannot go alone is refused as too large.
    std::span<const TransformInput> rest = inputs.subspan(next);
    const std::span<base::Error> rest_results =
        std::span<base::Error>(results).subspan(next);
    TransformRecord record = PrepareTransformLocked(rest, rest_results);
    while (record.accepted.size() > 1 && !MetadataFits(record.tx)) {
      const size_t keep = record.accepted[record.accepted.size() / 2 - 1] + 1;
      record =
          PrepareTransformLocked(rest.first(keep), rest_results.first(keep));
    }
    if (record.accepted.size() == 1 && !MetadataFits(record.tx)) {
      rest_results[record.accepted.front()] = ErrBatchTooLarge;
      record.accepted.clear();
    }
    next += record.taken;
    if (record.accepted.empty()) continue;
    base::Error err = CommitLocked(record.payloads, std::move(record.tx));
    for (size_t i : record.accepted) rest_results[i] = err;
    if (err.ok()) wake_.Notify();
  }
  return results;
}

bool Store::MetadataFits(const Transaction& tx) const {
  base::Result<std::string> json = EncodeTransaction(tx);
  return json.ok() && static_cast<int64_t>(json->size()) <=
                          journal_->limits().max_metadata_bytes;
}

Store::TransformRecord Store::PrepareTransformLocked(
    std::span<const TransformInput> inputs,
    std::span<base::Error> results) const {
  TransformRecord record;
  Transaction& tx = record.tx;
  // What the inputs taken so far change, as the checks of the next one see
  // it: payload bytes added (negative when freed), in all and per flow.
  int64_t grown = 0;
  std::map<std::string, int64_t, std::less<>> flow_grown;
  std::map<std::string, model::Stats, std::less<>> dropped;
  int64_t record_bytes = 0;
  int64_t next_id = NextItemId();

  for (size_t k = 0; k < inputs.size(); ++k) {
    const TransformInput& input = inputs[k];
    const auto refuse = [&](base::Error err) {
      results[k] = std::move(err);
      record.taken = k + 1;
    };
    // 2.
    const Entry* found = FindEntry(input.input->id);
    if (found == nullptr || std::find(tx.remove.begin(), tx.remove.end(),
                                      input.input->id) != tx.remove.end()) {
      refuse(ErrNotFound);
      continue;
    }
    const Entry& in = *found;
    const std::string& flow = in.item.flow_id;

    // 3. A flow without a readable active version cannot transform.
    base::Result<int64_t> limit = config_->QueueLimit(flow);
    if (!limit.ok()) {
      refuse(limit.error());
      continue;
    }

    // 4.
    int64_t total = 0;
    bool absent = false;
    for (const TransformOutput& out : input.outputs) {
      if (!out.payload) {
        absent = true;
        break;
      }
      total += static_cast<int64_t>(out.payload->size());
    }
    if (absent) {
      refuse(ErrEmptyOutput);
      continue;
    }
    if (!record.accepted.empty() && record_bytes + total > kMaxTransformBytes) {
      break;
    }

    // 5. Outputs that do not grow the data are always accepted, so a flow far
    // over its quota can still drain.
    if (total > in.ref.size) {
      if (total > max_bytes_ || total > *limit) {
        refuse(ErrBatchTooLarge);
        continue;
      }
      auto fg = flow_grown.find(flow);
      const int64_t flow_delta = fg == flow_grown.end() ? 0 : fg->second;
      if (QueueBytes() + grown > max_bytes_ ||
          FlowQueueBytes(flow) + flow_delta > *limit) {
        refuse(ErrQueueFull);
        continue;
      }
    }

    // 8. The input's share of its page passes to its outputs; checked before
    // anything of the input is in `tx`, which it leaves as it was on error.
    if (base::Error err = AdvanceReceipt(
            tx, static_cast<int64_t>(input.outputs.size()) - 1, in.item);
        !err.ok()) {
      refuse(std::move(err));
      continue;
    }

    // 6.
    tx.remove.push_back(in.item.id);
    for (const TransformOutput& out : input.outputs) {
      Entry& e = tx.entries.emplace_back();
      e.item.id = next_id++;
      e.item.receipt = in.item.receipt;
      e.item.cursor_key = in.item.cursor_key;
      e.item.flow_id = flow;
      e.item.version_id = in.item.version_id;
      e.item.created_at = in.item.created_at;
      e.item.state = std::string(model::kStateReady);
      e.item.category = out.category;
      e.item.destination_id = out.destination_id;
      e.item.worker_id = out.worker_id;
      e.embedded = true;
      e.ref.size = static_cast<int64_t>(out.payload->size());
      // As sealing sets it, so that the metadata measured is the metadata
      // sealed.
      e.ref.length = e.ref.size + static_cast<int64_t>(kSealOverhead);
      record.payloads.push_back(*out.payload);
    }

    // 7.
    if (input.dropped > 0) {
      auto d = dropped.find(flow);
      if (d == dropped.end())
        d = dropped.emplace(flow, StoredStats(flow)).first;
      d->second.dropped += input.dropped;
    }

    grown += total - in.ref.size;
    flow_grown[flow] += total - in.ref.size;
    record_bytes += total;
    results[k] = {};
    record.accepted.push_back(k);
    record.taken = k + 1;
  }
  for (auto& [flow, stats] : dropped) tx.counters.push_back(std::move(stats));
  return record;
}

base::Error Store::Retry(const model::Item& item, std::string_view message,
                         std::chrono::milliseconds delay, bool permanent) {
  base::MutexLock lock(&mu_);
  // A failed acknowledgement kept the item hidden until this decision; the
  // lanes may read it again whatever becomes of this record.
  acking_.erase(item.id);
  const Entry* found = nullptr;
  for (;;) {
    WaitForTurnLocked();
    QV_RETURN_IF_ERROR(Available());
    bool unplaced = false;
    found = FindEntry(item.id, &unplaced);
    if (found == nullptr) return ErrNotFound;
    if (!unplaced) break;
    // The entry's payload is in a record still being written, so its place
    // is not known yet: wait for that record, then look again.
    commit_cv_.Wait(&mu_, [&]() QV_REQUIRES(mu_) {
      bool still = false;
      FindEntry(item.id, &still);
      return !still || !Available().ok();
    });
  }

  Entry copy = *found;
  copy.embedded = false;
  copy.item.error = std::string(message);
  ++copy.item.attempts;
  copy.next_at = NowMs() + delay.count();
  if (permanent) copy.item.state = std::string(model::kStateFailed);

  model::Stats stats = StoredStats(copy.item.flow_id);
  stats.last_error = std::string(message);

  Transaction tx;
  tx.entries.push_back(std::move(copy));
  tx.counters.push_back(std::move(stats));
  // No wake: a delayed entry becomes due by time, a failed one leaves the
  // lanes.
  return CommitLocked({}, std::move(tx));
}

// --- Failure list ---

std::vector<model::Item> Store::FailureMetadataLocked() const {
  std::vector<model::Item> out;
  for (int64_t id : index_->FailedIds(kFailureListLimit)) {
    out.push_back(index_->Find(id)->item);
  }
  return out;
}

base::Result<std::vector<model::Item>> Store::FailureMetadata() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return FailureMetadataLocked();
}

base::Result<std::vector<model::Item>> Store::Failures() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  // Copies first: each read releases the lock.
  std::vector<Entry> failed;
  for (int64_t id : index_->FailedIds(kFailureListLimit)) {
    failed.push_back(*index_->Find(id));
  }
  std::vector<model::Item> out;
  for (const Entry& e : failed) {
    model::Item& item = out.emplace_back();
    QV_RETURN_IF_ERROR(ReadItemLocked(&e, &item));
  }
  return out;
}

base::Result<model::Item> Store::FailureItem(int64_t id) {
  base::MutexLock lock(&mu_);
  const Entry* e = index_->Find(id);
  if (e == nullptr || e->item.state != model::kStateFailed) {
    return ErrNotFound;
  }
  if (e->ref.size > kMaxSampleBytes) return ErrSampleTooLarge;
  model::Item item;
  QV_RETURN_IF_ERROR(ReadItemLocked(e, &item));
  return item;
}

base::Error Store::Replay(int64_t id) { return ReplayWithKey(id, {}); }

base::Error Store::ReplayCommand(int64_t id, std::string_view command_key) {
  return ReplayWithKey(id, command_key);
}

base::Error Store::DeleteFailure(int64_t id) {
  return DeleteFailureWithKey(id, {});
}

base::Error Store::DeleteFailureCommand(int64_t id,
                                        std::string_view command_key) {
  return DeleteFailureWithKey(id, command_key);
}

base::Error Store::ReplayWithKey(int64_t id, std::string_view command_key) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  QV_RETURN_IF_ERROR(Available());
  // A command carried out before is not carried out again, even if the item
  // failed again meanwhile.
  if (!command_key.empty()) {
    const std::string* done = config_->Setting(command_key);
    if (done != nullptr && !done->empty()) return {};
  }
  const Entry* found = index_->Find(id);
  if (found == nullptr || found->item.state != model::kStateFailed) {
    return ErrNotFound;
  }
  int64_t active = 0;
  if (const FlowRecord* flow = config_->FindFlow(found->item.flow_id);
      flow != nullptr) {
    active = flow->active;
  }
  if (active == 0) return ErrNotPublished;

  // A replayed branch goes back to the input lane and is routed again under
  // the active version; its payload stays where it is.
  Entry entry = *found;
  entry.embedded = false;
  entry.item.state = std::string(
      entry.item.category.empty() ? model::kStateReceived : model::kStateReady);
  entry.item.version_id = active;
  entry.item.destination_id.clear();
  entry.item.error.clear();
  entry.item.attempts = 0;
  entry.next_at = 0;

  Transaction tx;
  tx.entries.push_back(std::move(entry));
  if (!command_key.empty()) {
    tx.settings[std::string(command_key)] = std::string(kCommandDone);
  }
  QV_RETURN_IF_ERROR(CommitLocked({}, std::move(tx)));
  wake_.Notify();
  return {};
}

base::Error Store::DeleteFailureWithKey(int64_t id,
                                        std::string_view command_key) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  QV_RETURN_IF_ERROR(Available());
  const Entry* found = index_->Find(id);
  if (found == nullptr || found->item.state != model::kStateFailed) {
    return {};
  }
  const model::Item& item = found->item;

  std::string current;
  if (const std::string* s = config_->Setting(kDiscardSetting); s != nullptr) {
    current = *s;
  }
  QV_ASSIGN_OR_RETURN(std::vector<Discard> list, DecodeDiscards(current));
  list.push_back({NowMs(), item.flow_id, item.id});
  if (list.size() > kDiscardListLimit) {
    list.erase(
        list.begin(),
        list.begin() + static_cast<ptrdiff_t>(list.size() - kDiscardListLimit));
  }

  Transaction tx;
  QV_ASSIGN_OR_RETURN(tx.settings[std::string(kDiscardSetting)],
                      EncodeDiscards(list));
  if (!command_key.empty()) {
    tx.settings[std::string(command_key)] = std::string(kCommandDone);
  }
  tx.remove.push_back(id);
  // A discarded item counts as settled for its source's page.
  QV_RETURN_IF_ERROR(AdvanceReceipt(tx, -1, item));
  return CommitLocked({}, std::move(tx));
}

}  // namespace quorvane::store
