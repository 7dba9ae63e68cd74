/*
 * Keeps the configuration tables as in-memory maps, filled by moving in the members of a
 * transaction. Reads find a record by key and, where it is sealed, open it into a fresh object for
 * that call, so no opened record is retained. Two caches hold single values taken from opened
 * versions: a flow's quota, valid only for the version number stored beside it, and a version's
 * owning flow. Copying out is the reverse of applying: the resulting transaction, applied to an
 * empty state, rebuilds the tables, and the caches refill on demand.
 */
#include "src/store/config_state.h"

#include <utility>

#include "src/store/errors.h"
#include "src/store/seal.h"

namespace quorvane::store {

ConfigState::ConfigState(const Aead& aead) : aead_(aead) {}

// Each entry replaces the stored value whole, so counters must arrive as totals, not increments.
// The order decides conflicts within one transaction: a destination both deleted and saved ends up
// saved, while a flow both written and deleted ends up gone.
void ConfigState::Apply(Transaction& tx) {
  if (!tx.delete_destination.empty()) {
    destinations_.erase(tx.delete_destination);
  }
  for (auto& [key, value] : tx.settings) settings_[key] = std::move(value);
  for (auto& [id, sealed] : tx.destinations) {
    destinations_[id] = std::move(sealed);
  }
  for (FlowRecord& flow : tx.flows) {
    std::string id = flow.id;
    flows_[id] = std::move(flow);
  }
  for (VersionRecord& version : tx.versions) {
    // The sequence only rises: storing version 5 and then version 3 leaves it at 5.
    if (version.id > version_sequence_) version_sequence_ = version.id;
    versions_[version.id] = std::move(version.body);
  }
  for (model::Stats& stats : tx.counters) {
    std::string id = stats.id;
    counters_[id] = std::move(stats);
  }
  for (DeliveryCounter& counter : tx.deliveries) {
    deliveries_[{counter.flow, counter.version, counter.stats.destination_id}] =
        std::move(counter.stats);
  }
  for (CheckpointRecord& record : tx.checkpoints) {
    checkpoints_[{record.flow, record.key}] = std::move(record.value);
  }
  if (tx.version_sequence > version_sequence_) {
    version_sequence_ = tx.version_sequence;
  }
  // The flow's counters and source checkpoints stay.
  if (!tx.delete_flow.empty()) {
    flows_.erase(tx.delete_flow);
    for (auto it = deliveries_.begin(); it != deliveries_.end();) {
      if (std::get<0>(it->first) == tx.delete_flow) {
        // erase returns the next iterator; advancing the erased one would be invalid.
        it = deliveries_.erase(it);
      } else {
        ++it;
      }
    }
    queue_limits_.erase(tx.delete_flow);
  }
}

void ConfigState::CopyTo(Transaction* state) const {
  // Settings and destinations are assigned while the lists below are appended to, so the caller
  // should pass an empty transaction.
  state->settings = settings_;
  state->destinations = destinations_;
  state->flows.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) state->flows.push_back(flow);
  state->versions.reserve(versions_.size());
  for (const auto& [id, body] : versions_)
    state->versions.push_back({id, body});
  state->counters.reserve(counters_.size());
  for (const auto& [id, stats] : counters_) state->counters.push_back(stats);
  state->deliveries.reserve(deliveries_.size());
  for (const auto& [key, stats] : deliveries_) {
    DeliveryCounter& d = state->deliveries.emplace_back();
    d.flow = std::get<0>(key);
    d.version = std::get<1>(key);
    d.stats = stats;
    // The key decides the destination ID, since Apply builds the key again from this field.
    d.stats.destination_id = std::get<2>(key);
  }
  state->checkpoints.reserve(checkpoints_.size());
  for (const auto& [key, value] : checkpoints_) {
    state->checkpoints.push_back({key.first, key.second, value});
  }
  // Carried separately because it can be ahead of the stored versions: with versions up to 4 and a
  // sequence of 6, the versions alone would bring back only 4.
  state->version_sequence = version_sequence_;
}

const std::string* ConfigState::Setting(std::string_view key) const {
  auto it = settings_.find(std::string(key));
  return it == settings_.end() ? nullptr : &it->second;
}

base::Result<model::Destination> ConfigState::Destination(
    std::string_view id) const {
  auto it = destinations_.find(std::string(id));
  if (it == destinations_.end()) return ErrNotFound;
  model::Destination out;
  QV_RETURN_IF_ERROR(OpenValue(aead_, it->second, &out));
  return out;
}

const FlowRecord* ConfigState::FindFlow(std::string_view id) const {
  auto it = flows_.find(std::string(id));
  return it == flows_.end() ? nullptr : &it->second;
}

base::Result<model::Flow> ConfigState::Flow(std::string_view id) const {
  auto it = flows_.find(std::string(id));
  if (it == flows_.end()) return ErrNotFound;
  model::Flow out;
  QV_RETURN_IF_ERROR(OpenValue(aead_, it->second.draft, &out));
  // The draft's own switch and revision are whatever the caller saved; the
  // record is the truth.
  out.revision = it->second.active;
  out.enabled = it->second.enabled;
  return out;
}

base::Result<model::Version> ConfigState::Version(int64_t id) const {
  auto it = versions_.find(id);
  if (it == versions_.end()) return ErrNotFound;
  model::Version out;
  QV_RETURN_IF_ERROR(OpenValue(aead_, it->second, &out));
  return out;
}

base::Result<std::string> ConfigState::VersionFlow(int64_t version_id) {
  auto version = versions_.find(version_id);
  if (version == versions_.end()) return ErrNotFound;
  auto owner = version_flows_.find(version_id);
  if (owner == version_flows_.end()) {
    model::Version v;
    QV_RETURN_IF_ERROR(OpenValue(aead_, version->second, &v));
    // Reached only after a successful open, so a failure is not cached and the next call tries
    // again.
    owner = version_flows_.emplace(version_id, v.flow.id).first;
  }
  return owner->second;
}

base::Result<int64_t> ConfigState::QueueLimit(std::string_view flow_id) {
  int64_t active = 0;
  if (auto it = flows_.find(std::string(flow_id)); it != flows_.end()) {
    active = it->second.active;
  }
  // A hit needs the same active version. With {3, 4000} cached and version 4 now active, the entry
  // is passed over, version 4 is opened and its quota overwrites the entry, so publishing needs no
  // explicit invalidation.
  if (auto it = queue_limits_.find(flow_id);
      it != queue_limits_.end() && it->second.version == active) {
    return it->second.bytes;
  }
  auto body = versions_.find(active);
  if (body == versions_.end()) return ErrNotFound;
  model::Version version;
  QV_RETURN_IF_ERROR(OpenValue(aead_, body->second, &version));
  queue_limits_[std::string(flow_id)] = {active, version.flow.queue_bytes};
  // The version is open anyway, so its owner is noted too and VersionFlow need not open it again.
  version_flows_[active] = version.flow.id;
  return version.flow.queue_bytes;
}

model::Stats ConfigState::StoredStats(std::string_view flow_id) const {
  model::Stats stats;
  if (auto it = counters_.find(std::string(flow_id)); it != counters_.end()) {
    stats = it->second;
  }
  // Set last, so that a flow without stored counters also gets its ID.
  stats.id = std::string(flow_id);
  return stats;
}

}  // namespace quorvane::store
