// The commit path of the store: availability, commit, apply, the
// acknowledgement writer task and Close.

#include "src/store/store.h"

#include <set>

namespace quorvane::store {

Store::Store(Options options, int64_t max_bytes, std::string native_dir,
             std::string key, std::unique_ptr<base::File> lock_file)
    : options_(options),
      env_(options.env),
      max_bytes_(max_bytes),
      dir_(std::move(native_dir)),
      aead_(key),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock()),
      lock_file_(std::move(lock_file)) {}

Store::~Store() {
  if (!closed_) (void)Close();
}

base::Error Store::Available() const {
  if (closed_) return ErrClosed;
  return err_;
}

base::Error Store::Commit(Lock& lock,
                          std::span<const std::string_view> payloads,
                          Transaction tx) {
  QV_RETURN_IF_ERROR(Available());
  if (base::Error err = Append(payloads, tx); !err.ok()) {
    err_ = WrapPrefix("原生日志写入失败：", err);
    return err_;
  }
  if (sequence_ - checkpoint_sequence_ >= options_.maintenance_records &&
      !maintaining_) {
    // The record is durable and applied: a maintenance failure does not
    // undo it, it only stops every later operation.
    if (base::Error err = MaintainLocked(lock); !err.ok()) {
      err_ = WrapPrefix("原生日志维护失败：", err);
    }
  }
  return {};
}

void Store::Apply(Transaction&& tx) {
  // 1.
  for (AuditRecord& record : tx.audits) ApplyAudit(std::move(record));
  // 2.
  if (!tx.delete_destination.empty()) {
    destinations_.erase(tx.delete_destination);
  }
  // 3, 4.
  for (auto& [key, value] : tx.settings) settings_[key] = std::move(value);
  for (auto& [id, sealed] : tx.destinations) {
    destinations_[id] = std::move(sealed);
  }
  // 5.
  for (FlowRecord& flow : tx.flows) {
    std::string id = flow.id;
    flows_[id] = std::move(flow);
  }
  // 6.
  for (VersionRecord& version : tx.versions) {
    if (version.id > version_sequence_) version_sequence_ = version.id;
    versions_[version.id] = std::move(version.body);
  }
  // 7.
  for (int64_t id : tx.remove) RemoveItem(id);
  // 8.
  for (Entry& entry : tx.entries) {
    const int64_t id = entry.item.id;
    RemoveItem(id);
    entry.embedded = false;
    AddItem(std::make_unique<Entry>(std::move(entry)));
    if (id > queue_sequence_) queue_sequence_ = id;
  }
  // 9.
  for (model::Stats& stats : tx.counters) {
    std::string id = stats.id;
    counters_[id] = std::move(stats);
  }
  // 10.
  for (DeliveryCounter& counter : tx.deliveries) {
    deliveries_[{counter.flow, counter.version, counter.stats.destination_id}] =
        std::move(counter.stats);
  }
  // 11.
  for (CheckpointRecord& record : tx.checkpoints) {
    checkpoints_[{record.flow, record.key}] = std::move(record.value);
  }
  // 12.
  if (tx.queue_sequence > queue_sequence_) queue_sequence_ = tx.queue_sequence;
  if (tx.version_sequence > version_sequence_) {
    version_sequence_ = tx.version_sequence;
  }
  // 13. The flow's counters and source checkpoints stay.
  if (!tx.delete_flow.empty()) {
    flows_.erase(tx.delete_flow);
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
      if (std::get<0>(it->first) == tx.delete_flow) {
        it = deliveries_.erase(it);
      } else {
        ++it;
      }
    }
    usage_.erase(tx.delete_flow);
    queue_limits_.erase(tx.delete_flow);
  }
}

void Store::ApplyAudit(AuditRecord&& record) {
  const size_t n = audits_.size();
  if (n > 0) {
    const size_t newest = (audit_start_ + n - 1) % n;
    if (audits_[newest].id >= record.id) {
      // A settlement: replace the record if it is still in the ring.
      for (size_t i = 0; i < n; ++i) {
        AuditRecord& r = audits_[(audit_start_ + n - 1 - i) % n];
        if (r.id == record.id) {
          r = std::move(record);
          return;
        }
      }
      return;
    }
  }
  if (n == kAuditCapacity) {
    audits_[audit_start_] = std::move(record);
    audit_start_ = (audit_start_ + 1) % kAuditCapacity;
    return;
  }
  audits_.push_back(std::move(record));
}

void Store::ConfirmDeliveries() {
  constexpr size_t kGroup = 64;
  while (std::optional<DeliveryRequest*> first = deliveries_ready_.Pop()) {
    std::vector<DeliveryRequest*> group{*first};
    Lock lock(mu_);
    while (group.size() < kGroup) {
      std::optional<DeliveryRequest*> more = deliveries_ready_.TryPop();
      if (!more) break;
      group.push_back(*more);
    }
    std::vector<DeliveryRequest*> kept;
    std::set<int64_t> seen;
    for (DeliveryRequest* r : group) {
      if (!items_.contains(r->id) || !seen.insert(r->id).second) {
        r->done.set_value(ErrNotFound);
      } else {
        kept.push_back(r);
      }
    }
    base::Error result = SentLocked(lock, kept);
    lock.unlock();
    for (DeliveryRequest* r : kept) r->done.set_value(result);
  }
}

base::Error Store::Close() {
  // Every acknowledgement in progress gets its answer first; later ones wait
  // and then see the closed store.
  std::unique_lock delivery_lock(delivery_mu_);
  Lock lock(mu_);
  if (closed_) return {};
  lock.unlock();
  deliveries_ready_.Close();
  if (delivery_writer_.joinable()) delivery_writer_.join();
  lock.lock();
  maintenance_done_.wait(lock, [&] { return !maintaining_; });
  closed_ = true;

  base::Error first = err_.ok() ? CheckpointLocked(lock) : err_;
  base::Error second = CloseFiles();
  base::Error third;
  if (lock_file_) {
    third = lock_file_->Close();
    lock_file_.reset();
  }
  return base::JoinErrors({first, second, third});
}

}  // namespace quorvane::store
