// Published versions of flows: publish on the manager, install on a worker,
// and the switch and removal of a flow.

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/store/store.h"

namespace quorvane::store {
namespace {

inline constexpr base::ErrorSentinel ErrVersionsExhausted{"配置版本号已用尽"};

}  // namespace

base::Result<int64_t> Store::Publish(const model::Flow& flow,
                                     const model::Destination& main) {
  QV_RETURN_IF_ERROR(model::Validate(flow.routing));
  Lock lock(mu_);
  auto record = flows_.find(flow.id);
  if (record == flows_.end()) return ErrNotFound;
  if (record->second.active != flow.revision) return ErrConflict;

  model::Version version;
  version.flow = flow;
  version.destination = main;
  const std::vector<std::string> targets = version.TargetIDs();
  if (targets.size() > kMaxFlowTargets) return ErrTooManyTargets;
  // Every target is copied in its state at this moment, so the version keeps
  // delivering the same way whatever later happens to the destination.
  for (const std::string& id : targets) {
    if (id == main.id) {
      version.destinations[id] = main;
      continue;
    }
    auto stored = DestinationLocked(id);
    if (!stored.ok()) {
      return base::Error::Wrap(
          fmt::format("Destination {} 不可用：{}", base::Quote(id),
                      stored.error().message()),
          stored.error());
    }
    version.destinations[id] = std::move(stored).value();
  }
  if (flow.routing && flow.routing->rules) {
    for (const model::RouteRule& rule : *flow.routing->rules) {
      for (const std::string& id : rule.Outputs()) {
        version.route_destinations[id] = version.destinations.at(id);
      }
    }
  }
  QV_ASSIGN_OR_RETURN(std::string sealed_version, SealValue(version));
  QV_ASSIGN_OR_RETURN(std::string sealed_flow, SealValue(flow));

  // An installed version may carry the largest ID there is; the next one
  // cannot be numbered.
  if (version_sequence_ == std::numeric_limits<int64_t>::max()) {
    return ErrVersionsExhausted;
  }
  const int64_t id = version_sequence_ + 1;
  Transaction tx;
  tx.flows.push_back(FlowRecord{.id = flow.id,
                                .draft = std::move(sealed_flow),
                                .active = id,
                                .enabled = true});
  tx.versions.push_back(
      VersionRecord{.id = id, .body = std::move(sealed_version)});
  QV_RETURN_IF_ERROR(Commit(lock, {}, std::move(tx)));
  return id;
}

base::Error Store::Install(int64_t id, const model::Version& version,
                           bool enabled) {
  if (id <= 0 || version.flow.id.empty()) return ErrInvalidVersion;
  Lock lock(mu_);
  model::Version installed = version;
  installed.flow.revision = id;
  QV_ASSIGN_OR_RETURN(std::string json, model::MarshalJson(installed));
  if (auto it = versions_.find(id); it != versions_.end()) {
    model::Version stored;
    QV_RETURN_IF_ERROR(OpenValue(it->second, &stored));
    stored.flow.revision = id;
    QV_ASSIGN_OR_RETURN(std::string stored_json, model::MarshalJson(stored));
    // A version ID names one content for good; the same content may come
    // again (a worker re-installing its assignment).
    if (stored_json != json) return ErrVersionConflict;
  }
  QV_ASSIGN_OR_RETURN(std::string sealed_version, Seal(json));
  QV_ASSIGN_OR_RETURN(std::string sealed_flow, SealValue(installed.flow));
  Transaction tx;
  tx.versions.push_back(
      VersionRecord{.id = id, .body = std::move(sealed_version)});
  tx.flows.push_back(FlowRecord{.id = installed.flow.id,
                                .draft = std::move(sealed_flow),
                                .active = id,
                                .enabled = enabled});
  return Commit(lock, {}, std::move(tx));
}

base::Result<model::Version> Store::Version(int64_t id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  return VersionLocked(id);
}

base::Error Store::Enable(std::string_view flow_id, bool enabled) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  auto it = flows_.find(std::string(flow_id));
  if (it == flows_.end()) return {};
  FlowRecord record = it->second;
  record.enabled = enabled;
  Transaction tx;
  tx.flows.push_back(std::move(record));
  return Commit(lock, {}, std::move(tx));
}

base::Error Store::DeleteFlow(std::string_view flow_id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  if (auto it = flows_.find(std::string(flow_id));
      it != flows_.end() && it->second.enabled) {
    return ErrFlowEnabled;
  }
  const Usage usage = UsageLocked(flow_id);
  if (usage.pending + usage.failed > 0) return ErrFlowHasItems;
  Transaction tx;
  tx.delete_flow = std::string(flow_id);
  return Commit(lock, {}, std::move(tx));
}

}  // namespace quorvane::store
