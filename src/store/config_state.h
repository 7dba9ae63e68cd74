#pragma once

// The configuration side of the store's state: settings, destinations, flow
// records and published versions, counters, delivery counters and source
// checkpoints. Destinations, drafts and versions stay sealed in memory and
// are opened on every read; versions are never removed.
//
// Thread-safety: none of its own; the owner serialises every call (the
// store holds its mutex).

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "src/base/result.h"
#include "src/model/model.h"
#include "src/store/transaction.h"

namespace quorvane::store {

class Aead;

class ConfigState {
 public:
  // Key {flow, version, destination ID}.
  using DeliveryKey = std::tuple<std::string, int64_t, std::string>;
  // Key {flow, key}.
  using CheckpointKey = std::pair<std::string, std::string>;

  // `aead` opens the sealed records; it must outlive the state.
  explicit ConfigState(const Aead& aead);
  ConfigState(const ConfigState&) = delete;
  ConfigState& operator=(const ConfigState&) = delete;

  // The configuration's share of applying a transaction, in the
  // transaction's order: a deleted destination, settings, destinations,
  // flows, versions, counters, delivery counters, checkpoints, the version
  // sequence, then a deleted flow (its record and delivery counters; its
  // counters and source checkpoints stay). Consumes those members of `tx`.
  void Apply(Transaction& tx);
  // Appends the whole configuration to `state`, as a checkpoint holds it.
  void CopyTo(Transaction* state) const;

  // nullptr when the key was never set.
  const std::string* Setting(std::string_view key) const;
  const std::map<std::string, std::string>& settings() const {
    return settings_;
  }

  // ErrNotFound for an absent ID; else the opened record.
  base::Result<model::Destination> Destination(std::string_view id) const;
  const std::map<std::string, std::string>& destinations() const {
    return destinations_;
  }

  // nullptr for an absent flow.
  const FlowRecord* FindFlow(std::string_view id) const;
  const std::map<std::string, FlowRecord>& flows() const { return flows_; }
  // The draft with `revision` and `enabled` from the flow's record.
  base::Result<model::Flow> Flow(std::string_view id) const;

  base::Result<model::Version> Version(int64_t id) const;
  const std::map<int64_t, std::string>& versions() const { return versions_; }
  int64_t version_sequence() const { return version_sequence_; }
  // The ID of the flow a stored version belongs to; ErrNotFound for an
  // absent version. Cached: versions never change once stored.
  base::Result<std::string> VersionFlow(int64_t version_id);
  // The queue quota of the flow's active version, cached per version.
  base::Result<int64_t> QueueLimit(std::string_view flow_id);

  // The flow's stored counters (zero when none) with `id` set.
  model::Stats StoredStats(std::string_view flow_id) const;
  const std::map<std::string, model::Stats>& counters() const {
    return counters_;
  }
  const std::map<DeliveryKey, model::DestinationStats>& deliveries() const {
    return deliveries_;
  }
  const std::map<CheckpointKey, std::string>& checkpoints() const {
    return checkpoints_;
  }

 private:
  const Aead& aead_;
  std::map<std::string, std::string> settings_;
  std::map<std::string, std::string> destinations_;  // sealed JSON
  std::map<std::string, FlowRecord> flows_;
  std::map<int64_t, std::string> versions_;  // sealed JSON
  int64_t version_sequence_ = 0;
  std::map<std::string, model::Stats> counters_;
  std::map<DeliveryKey, model::DestinationStats> deliveries_;
  std::map<CheckpointKey, std::string> checkpoints_;

  // Per flow, the quota read from its active version.
  struct QueueLimitCache {
    int64_t version = 0;
    int64_t bytes = 0;
  };
  std::map<std::string, QueueLimitCache, std::less<>> queue_limits_;
  // Version ID to its flow's ID.
  std::map<int64_t, std::string> version_flows_;
};

}  // namespace quorvane::store
