// Counter reads, source checkpoints, dropped records, flow heads and the
// worker's telemetry view.

#include <algorithm>
#include <utility>

#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {

// Reads counters, checkpoints and flow heads from the configuration state, combines them with the
// queue's usage, and commits changed counters and checkpoints. The public calls take `mu_` first,
// and this helper relies on its caller for that. Reads check that the store is available, while
// writes build a transaction and return the result of `CommitLocked`.
model::Stats Store::FlowStatsLocked(std::string_view flow_id) const {
  model::Stats stats = config_->StoredStats(flow_id);
  // Pending, failed and bytes are never stored: the queue is the truth.
  const Usage usage = index_->UsageOf(flow_id);
  stats.pending = usage.pending;
  stats.failed = usage.failed;
  stats.bytes = usage.bytes;
  return stats;
}

// The lock is held over the whole loop, so the figures of all flows belong to the same moment.
base::Result<std::vector<model::Stats>> Store::Stats() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::Stats> out;
  out.reserve(config_->flows().size());
  // Flows are ordered by ID bytes already.
  for (const auto& [id, flow] : config_->flows()) {
    out.push_back(FlowStatsLocked(id));
  }
  return out;
}

base::Result<model::Stats> Store::FlowStats(std::string_view flow_id) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  // Needed because a deleted flow keeps its stored counters; without this lookup it would still be
  // reported.
  if (config_->FindFlow(flow_id) == nullptr) return ErrNotFound;
  return FlowStatsLocked(flow_id);
}

base::Result<std::vector<model::DestinationStats>> Store::DestinationStats(
    std::string_view flow_id, int64_t version_id) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::DestinationStats> out;
  // Keys order by flow, version, then destination ID.
  const auto& deliveries = config_->deliveries();
  // The empty destination ID sorts before any other, so the search lands on the first entry of
  // this flow and version. With keys (f1, 3, d9) and (f1, 4, d1), asking for version 3 returns one
  // entry and stops at version 4. No match gives an empty list, not an error.
  for (auto it = deliveries.lower_bound(
           {std::string(flow_id), version_id, std::string()});
       it != deliveries.end() && std::get<0>(it->first) == flow_id &&
       std::get<1>(it->first) == version_id;
       ++it) {
    out.push_back(it->second);
  }
  return out;
}

base::Result<std::string> Store::Checkpoint(std::string_view flow_id,
                                            std::string_view key) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  auto it =
      config_->checkpoints().find({std::string(flow_id), std::string(key)});
  // A checkpoint that was never set reads as an empty string, so callers cannot tell it from one
  // stored empty.
  if (it == config_->checkpoints().end()) return std::string();
  return it->second;
}

base::Error Store::SetCheckpoint(std::string_view flow_id, std::string_view key,
                                 std::string_view value) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  Transaction tx;
  tx.checkpoints.push_back(
      {std::string(flow_id), std::string(key), std::string(value)});
  return CommitLocked({}, std::move(tx));
}

base::Error Store::RecordDropped(std::string_view flow_id, int64_t count,
                                 std::string_view message) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  // The transaction carries the full new totals, not an increment: 5 stored and 3 more dropped is
  // written as 8. Reading and committing must therefore stay in one exclusive section, or another
  // update of the same counters could be lost.
  model::Stats stats = config_->StoredStats(flow_id);
  stats.dropped += count;
  stats.last_error = std::string(message);
  Transaction tx;
  tx.counters.push_back(std::move(stats));
  return CommitLocked({}, std::move(tx));
}

base::Result<std::vector<FlowHead>> Store::FlowHeads() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<FlowHead> out;
  out.reserve(config_->flows().size());
  for (const auto& [id, flow] : config_->flows()) {
    out.push_back({id, flow.active, flow.enabled});
  }
  return out;
}

base::Result<TelemetryReport> Store::Telemetry(
    const std::map<std::string, int64_t>& installed) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  TelemetryReport report;
  report.flows.reserve(config_->flows().size());
  for (const auto& [id, flow] : config_->flows()) {
    report.flows.push_back(FlowStatsLocked(id));
  }
  for (const auto& [flow_id, version] : installed) {
    // Creates an empty list for each installed flow, so one without deliveries still appears in
    // the report.
    report.destinations[flow_id];
  }
  for (const auto& [key, stats] : config_->deliveries()) {
    auto it = installed.find(std::get<0>(key));
    // With version 6 of a flow installed, its counters for version 5 are skipped, as are those of
    // flows that are not installed.
    if (it == installed.end() || it->second != std::get<1>(key)) continue;
    report.destinations[it->first].push_back(stats);
  }
  // Delivery counters iterate by destination ID within one flow and version, so
  // each list is already in destination order.
  report.failures = FailureMetadataLocked();
  return report;
}

}  // namespace quorvane::store
