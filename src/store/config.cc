// The configuration side of the store: the settings table, destinations and
// the draft of each flow. Destinations, drafts and versions stay sealed in
// memory and are opened again on every read.

#include <algorithm>
#include <string>
#include <utility>

#include "src/store/store.h"

namespace quorvane::store {

// --- Loaders ---

base::Result<model::Destination> Store::DestinationLocked(
    std::string_view id) const {
  auto it = destinations_.find(std::string(id));
  if (it == destinations_.end()) return ErrNotFound;
  model::Destination out;
  QV_RETURN_IF_ERROR(OpenValue(it->second, &out));
  return out;
}

base::Result<model::Flow> Store::FlowLocked(std::string_view id) const {
  auto it = flows_.find(std::string(id));
  if (it == flows_.end()) return ErrNotFound;
  model::Flow out;
  QV_RETURN_IF_ERROR(OpenValue(it->second.draft, &out));
  // The draft's own switch and revision are whatever the caller saved; the
  // record is the truth.
  out.revision = it->second.active;
  out.enabled = it->second.enabled;
  return out;
}

base::Result<model::Version> Store::VersionLocked(int64_t id) const {
  auto it = versions_.find(id);
  if (it == versions_.end()) return ErrNotFound;
  model::Version out;
  QV_RETURN_IF_ERROR(OpenValue(it->second, &out));
  return out;
}

// --- Settings ---

base::Result<std::string> Store::Setting(std::string_view key) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  auto it = settings_.find(std::string(key));
  if (it == settings_.end()) return ErrNotFound;
  return it->second;
}

base::Error Store::SetSetting(std::string_view key, std::string_view value) {
  Lock lock(mu_);
  Transaction tx;
  tx.settings.emplace(std::string(key), std::string(value));
  return Commit(lock, {}, std::move(tx));
}

// --- Destinations ---

base::Error Store::SaveDestination(const model::Destination& destination) {
  QV_RETURN_IF_ERROR(destination.Validate());
  QV_ASSIGN_OR_RETURN(std::string sealed, SealValue(destination));
  Lock lock(mu_);
  Transaction tx;
  tx.destinations.emplace(destination.id, std::move(sealed));
  return Commit(lock, {}, std::move(tx));
}

base::Result<model::Destination> Store::Destination(std::string_view id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  return DestinationLocked(id);
}

base::Result<std::vector<model::Destination>> Store::Destinations() {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  // destinations_ is ordered by the ID's bytes.
  std::vector<model::Destination> out;
  out.reserve(destinations_.size());
  for (const auto& [id, sealed] : destinations_) {
    QV_ASSIGN_OR_RETURN(model::Destination d, DestinationLocked(id));
    out.push_back(std::move(d));
  }
  return out;
}

base::Error Store::DeleteDestination(std::string_view id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  if (!destinations_.contains(std::string(id))) return ErrNotFound;
  auto names = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  for (const auto& [flow_id, record] : flows_) {
    model::Version draft;
    QV_RETURN_IF_ERROR(OpenValue(record.draft, &draft.flow));
    bool used = names(draft.TargetIDs());
    if (!used && record.active != 0) {
      QV_ASSIGN_OR_RETURN(model::Version active, VersionLocked(record.active));
      used = names(active.TargetIDs());
    }
    if (used) {
      return base::Error::Wrap(std::string(ErrConflict.text) +
                                   "：目标仍被数据流 " + flow_id + " 引用",
                               ErrConflict);
    }
  }
  Transaction tx;
  tx.delete_destination = std::string(id);
  return Commit(lock, {}, std::move(tx));
}

// --- Drafts ---

base::Error Store::SaveDraft(const model::Flow& flow) {
  QV_ASSIGN_OR_RETURN(std::string sealed, SealValue(flow));
  Lock lock(mu_);
  FlowRecord record;
  if (auto it = flows_.find(flow.id); it != flows_.end()) record = it->second;
  // The revision is the optimistic lock: a draft saved after a publish must
  // carry the version it was read with.
  if (record.active != flow.revision) return ErrConflict;
  record.id = flow.id;
  record.draft = std::move(sealed);
  Transaction tx;
  tx.flows.push_back(std::move(record));
  return Commit(lock, {}, std::move(tx));
}

base::Result<model::Flow> Store::Flow(std::string_view id) {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  return FlowLocked(id);
}

base::Result<std::vector<model::Flow>> Store::Flows() {
  Lock lock(mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::Flow> out;
  out.reserve(flows_.size());
  for (const auto& [id, record] : flows_) {
    QV_ASSIGN_OR_RETURN(model::Flow f, FlowLocked(id));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvane::store
