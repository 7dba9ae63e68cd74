// Counter reads, source checkpoints, dropped records, flow heads and the
// worker's telemetry view.

#include <algorithm>
#include <utility>

#include "src/store/store.h"

namespace quorvane::store {

model::Stats Store::FlowStatsLocked(std::string_view flow_id) const {
  model::Stats stats = StoredStatsLocked(flow_id);
  // Pending, failed and bytes are never stored: the queue is the truth.
  const Usage usage = UsageLocked(flow_id);
  stats.pending = usage.pending;
  stats.failed = usage.failed;
  stats.bytes = usage.bytes;
  return stats;
}

base::Result<std::vector<model::Stats>> Store::Stats() {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::Stats> out;
  out.reserve(flows_.size());
  // flows_ is ordered by ID bytes already.
  for (const auto& [id, flow] : flows_) out.push_back(FlowStatsLocked(id));
  return out;
}

base::Result<model::Stats> Store::FlowStats(std::string_view flow_id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  if (!flows_.contains(std::string(flow_id))) return ErrNotFound;
  return FlowStatsLocked(flow_id);
}

base::Result<std::vector<model::DestinationStats>> Store::DestinationStats(
    std::string_view flow_id, int64_t version_id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::DestinationStats> out;
  // Keys order by flow, version, then destination ID.
  for (auto it = deliveries_.lower_bound(
           {std::string(flow_id), version_id, std::string()});
       it != deliveries_.end() && std::get<0>(it->first) == flow_id &&
       std::get<1>(it->first) == version_id;
       ++it) {
    out.push_back(it->second);
  }
  return out;
}

base::Result<std::string> Store::Checkpoint(std::string_view flow_id,
                                            std::string_view key) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  auto it = checkpoints_.find({std::string(flow_id), std::string(key)});
  if (it == checkpoints_.end()) return std::string();
  return it->second;
}

base::Error Store::SetCheckpoint(std::string_view flow_id, std::string_view key,
                                 std::string_view value) {
  Lock lock(mu_);
  Transaction tx;
  tx.checkpoints.push_back(
      {std::string(flow_id), std::string(key), std::string(value)});
  return Commit(lock, {}, std::move(tx));
}

base::Error Store::RecordDropped(std::string_view flow_id, int64_t count,
                                 std::string_view message) {
  Lock lock(mu_);
  model::Stats stats = StoredStatsLocked(flow_id);
  stats.dropped += count;
  stats.last_error = std::string(message);
  Transaction tx;
  tx.counters.push_back(std::move(stats));
  return Commit(lock, {}, std::move(tx));
}

base::Result<std::vector<FlowHead>> Store::FlowHeads() {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<FlowHead> out;
  out.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) {
    out.push_back({id, flow.active, flow.enabled});
  }
  return out;
}

base::Result<TelemetryReport> Store::Telemetry(
    const std::map<std::string, int64_t>& installed) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  TelemetryReport report;
  report.flows.reserve(flows_.size());
  for (const auto& [id, flow] : flows_) {
    report.flows.push_back(FlowStatsLocked(id));
  }
  for (const auto& [flow_id, version] : installed) {
    report.destinations[flow_id];
  }
  for (const auto& [key, stats] : deliveries_) {
    auto it = installed.find(std::get<0>(key));
    if (it == installed.end() || it->second != std::get<1>(key)) continue;
    report.destinations[it->first].push_back(stats);
  }
  // deliveries_ iterates by destination ID within one flow and version, so
  // each list is already in destination order.
  report.failures = FailureMetadataLocked();
  return report;
}

}  // namespace quorvane::store
