// Published versions of flows: publish on the manager, install on a worker,
// and the switch and removal of a flow.

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "src/base/strconv.h"
#include "src/model/json.h"
#include "src/store/config_state.h"
#include "src/store/index.h"
#include "src/store/seal.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {
namespace {

inline constexpr base::ErrorSentinel ErrVersionsExhausted{"配置版本号已用尽"};

}  // namespace

// Numbers the flow and its destinations as a new version and makes it active in a single
// transaction. The flow must already have a record. The returned ID is handed out only after the
// commit succeeds.
base::Result<int64_t> Store::Publish(const model::Flow& flow,
                                     const model::Destination& main) {
  QV_RETURN_IF_ERROR(model::Validate(flow.routing));
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  const FlowRecord* record = config_->FindFlow(flow.id);
  if (record == nullptr) return ErrNotFound;
  // The revision in the caller's flow must equal the active version, so two edits of the same base
  // cannot both win. With version 4 active, two callers holding revision 4 may publish; the first
  // makes 5 active, and the second then gets ErrConflict.
  if (record->active != flow.revision) return ErrConflict;

  model::Version version;
  version.flow = flow;
  version.destination = main;
  const std::vector<std::string> targets = version.TargetIDs();
  if (targets.size() > kMaxFlowTargets) return ErrTooManyTargets;
  // Every target is copied in its state at this moment, so the version keeps
  // delivering the same way whatever later happens to the destination.
  for (const std::string& id : targets) {
    // The main destination is taken from the argument, not from the stored configuration, so it
    // need not be stored under this ID.
    if (id == main.id) {
      version.destinations[id] = main;
      continue;
    }
    auto stored = config_->Destination(id);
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
        // Relies on TargetIDs() naming every output of every rule: at() throws for an ID the loop
        // above did not copy.
        version.route_destinations[id] = version.destinations.at(id);
      }
    }
  }
  QV_ASSIGN_OR_RETURN(std::string sealed_version, SealValue(*aead_, version));
  QV_ASSIGN_OR_RETURN(std::string sealed_flow, SealValue(*aead_, flow));

  // An installed version may carry the largest ID there is; the next one
  // cannot be numbered.
  if (config_->version_sequence() == std::numeric_limits<int64_t>::max()) {
    // Checked before the addition below, because signed overflow is undefined in C++.
    return ErrVersionsExhausted;
  }
  const int64_t id = config_->version_sequence() + 1;
  Transaction tx;
  // This record replaces the flow's draft, active version and switch together, so publishing also
  // enables a flow that was disabled.
  tx.flows.push_back(FlowRecord{.id = flow.id,
                                .draft = std::move(sealed_flow),
                                .active = id,
                                .enabled = true});
  tx.versions.push_back(
      VersionRecord{.id = id, .body = std::move(sealed_version)});
  QV_RETURN_IF_ERROR(CommitLocked({}, std::move(tx)));
  return id;
}

// Stores a version under an ID chosen elsewhere and makes it the flow's active one. Repeating a
// call with the same content still commits, which is how a changed `enabled` takes effect.
base::Error Store::Install(int64_t id, const model::Version& version,
                           bool enabled) {
  if (id <= 0 || version.flow.id.empty()) return ErrInvalidVersion;
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  model::Version installed = version;
  // The flow carries its own version ID as revision, matching the `active` written below, the
  // equality Publish checks.
  installed.flow.revision = id;
  QV_ASSIGN_OR_RETURN(std::string json, model::MarshalJson(installed));
  if (auto it = config_->versions().find(id); it != config_->versions().end()) {
    model::Version stored;
    QV_RETURN_IF_ERROR(OpenValue(*aead_, it->second, &stored));
    // Publish seals the flow with the revision it was edited from, say 4 inside version 5. Setting
    // both sides to the ID keeps that difference from counting as a conflict.
    stored.flow.revision = id;
    QV_ASSIGN_OR_RETURN(std::string stored_json, model::MarshalJson(stored));
    // A version ID names one content for good; the same content may come
    // again (a worker re-installing its assignment).
    if (stored_json != json) return ErrVersionConflict;
  }
  QV_ASSIGN_OR_RETURN(std::string sealed_version, Seal(*aead_, json));
  QV_ASSIGN_OR_RETURN(std::string sealed_flow,
                      SealValue(*aead_, installed.flow));
  Transaction tx;
  tx.versions.push_back(
      VersionRecord{.id = id, .body = std::move(sealed_version)});
  tx.flows.push_back(FlowRecord{.id = installed.flow.id,
                                .draft = std::move(sealed_flow),
                                .active = id,
                                .enabled = enabled});
  return CommitLocked({}, std::move(tx));
}

base::Result<model::Version> Store::Version(int64_t id) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return config_->Version(id);
}

// Succeeds without writing anything when the flow is unknown.
base::Error Store::Enable(std::string_view flow_id, bool enabled) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  QV_RETURN_IF_ERROR(Available());
  const FlowRecord* stored = config_->FindFlow(flow_id);
  if (stored == nullptr) return {};
  // The commit takes a whole record, so the copy carries the draft and active version over
  // unchanged.
  FlowRecord record = *stored;
  record.enabled = enabled;
  Transaction tx;
  tx.flows.push_back(std::move(record));
  return CommitLocked({}, std::move(tx));
}

// Refuses while the flow is enabled or still has pending or failed items. An unknown flow passes
// the first check, and its items are still counted.
base::Error Store::DeleteFlow(std::string_view flow_id) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  QV_RETURN_IF_ERROR(Available());
  if (const FlowRecord* flow = config_->FindFlow(flow_id);
      flow != nullptr && flow->enabled) {
    return ErrFlowEnabled;
  }
  const Usage usage = index_->UsageOf(flow_id);
  if (usage.pending + usage.failed > 0) return ErrFlowHasItems;
  Transaction tx;
  tx.delete_flow = std::string(flow_id);
  return CommitLocked({}, std::move(tx));
}

}  // namespace quorvane::store
