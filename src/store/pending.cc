/*
 * Keeps an overlay of the newest queued value per key, each tagged with the sequence of the record
 * that wrote it. Add lays a transaction over the overlay and notes in a Record which keys and byte
 * changes it brought. Applied uses that note to take back just that record's share, leaving keys
 * that a later record has overwritten. Lookups answer from the overlay alone, so a null result
 * sends the caller to the applied state.
 */
#include "src/store/pending.h"

#include <algorithm>
#include <utility>

namespace quorvane::store {

void PendingState::Add(uint64_t sequence, const Transaction& tx,
                       const QueueIndex& index) {
  Record& r = records_[sequence];
  // The entry as the queued records leave it, else as applied.
  auto current = [&](int64_t id) -> const Entry* {
    if (auto it = items_.find(id); it != items_.end()) {
      // A queued removal yields null instead of falling through to the index; otherwise a second
      // removal would subtract the same bytes twice.
      return it->second.entry ? &*it->second.entry : nullptr;
    }
    return index.Find(id);
  };
  // Each change goes to both the record and the running totals, so Applied can later subtract
  // exactly what was added here.
  auto charge = [&](const std::string& flow, int64_t delta) {
    r.bytes += delta;
    r.flow_bytes[flow] += delta;
    bytes_ += delta;
    flow_bytes_[flow] += delta;
  };
  // In the order Apply runs: removals, then entries.
  for (int64_t id : tx.remove) {
    if (const Entry* old = current(id)) {
      charge(old->item.flow_id, -old->ref.size);
    }
    // The empty entry must stay in the map as a marker, since the index still holds the item until
    // the record is applied.
    items_[id] = Item{std::nullopt, false, sequence};
    r.items.push_back(id);
  }
  for (const Entry& e : tx.entries) {
    const int64_t id = e.item.id;
    // A rewrite charges only the difference: an entry going from 100 to 100 bytes adds -100 and
    // then 100, leaving the totals unchanged.
    if (const Entry* old = current(id)) {
      charge(old->item.flow_id, -old->ref.size);
    }
    charge(e.item.flow_id, e.ref.size);
    Entry copy = e;
    copy.item.payload.clear();
    // The heap position belongs to the index's own entry and means nothing for this copy.
    copy.heap_index = -1;
    copy.in_delayed_heap = false;
    items_[id] = Item{std::move(copy), e.embedded, sequence};
    r.items.push_back(id);
    queue_sequence_ = std::max(queue_sequence_, id);
  }
  queue_sequence_ = std::max(queue_sequence_, tx.queue_sequence);
  for (const model::Stats& stats : tx.counters) {
    counters_[stats.id] = {stats, sequence};
    r.counters.push_back(stats.id);
  }
  for (const auto& [key, value] : tx.settings) {
    settings_[key] = {value, sequence};
    r.settings.push_back(key);
  }
  for (const DeliveryCounter& d : tx.deliveries) {
    ConfigState::DeliveryKey key{d.flow, d.version, d.stats.destination_id};
    deliveries_[key] = {d.stats, sequence};
    r.deliveries.push_back(std::move(key));
  }
}

void PendingState::Applied(uint64_t sequence) {
  auto it = records_.find(sequence);
  if (it == records_.end()) return;
  Record& r = it->second;
  // A key a newer queued record wrote again keeps that record's value.
  auto forget = [&](auto& map, const auto& key) {
    // An ID that one record both removes and writes is listed twice; the second pass finds nothing
    // and does no harm.
    if (auto found = map.find(key);
        found != map.end() && found->second.sequence == sequence) {
      map.erase(found);
    }
  };
  for (int64_t id : r.items) forget(items_, id);
  for (const std::string& id : r.counters) forget(counters_, id);
  for (const std::string& key : r.settings) forget(settings_, key);
  for (const auto& key : r.deliveries) forget(deliveries_, key);
  bytes_ -= r.bytes;
  // An absent flow counts zero: a sum that passed zero on the way was
  // dropped then.
  for (const auto& [flow, delta] : r.flow_bytes) {
    // Take records adding 100, 50 and -50 to a flow. Applying the first brings the sum from 100 to
    // 0 and drops the flow, the second restarts at 0 and gives -50, and the third returns it to 0.
    auto [f, added] = flow_bytes_.try_emplace(flow, 0);
    f->second -= delta;
    if (f->second == 0) flow_bytes_.erase(f);
  }
  // Comes last because `r` refers into this map element.
  records_.erase(it);
  // Until the queue is empty the highest ID stays as it is, even if the record that took it has
  // been applied.
  if (records_.empty()) queue_sequence_ = 0;
}

void PendingState::Clear() {
  records_.clear();
  items_.clear();
  counters_.clear();
  settings_.clear();
  deliveries_.clear();
  queue_sequence_ = 0;
  bytes_ = 0;
  flow_bytes_.clear();
}

const PendingState::Item* PendingState::FindItem(int64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : &it->second;
}

const model::Stats* PendingState::Counter(std::string_view flow_id) const {
  auto it = counters_.find(flow_id);
  return it == counters_.end() ? nullptr : &it->second.value;
}

const std::string* PendingState::Setting(std::string_view key) const {
  auto it = settings_.find(key);
  return it == settings_.end() ? nullptr : &it->second.value;
}

const model::DestinationStats* PendingState::Delivery(
    const ConfigState::DeliveryKey& key) const {
  auto it = deliveries_.find(key);
  return it == deliveries_.end() ? nullptr : &it->second.value;
}

int64_t PendingState::FlowBytes(std::string_view flow_id) const {
  auto it = flow_bytes_.find(flow_id);
  return it == flow_bytes_.end() ? 0 : it->second;
}

}  // namespace quorvane::store
