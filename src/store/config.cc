// The configuration operations of the store: the settings table,
// destinations and the draft of each flow.

#include <algorithm>
#include <string>
#include <utility>

#include "src/store/config_state.h"
#include "src/store/seal.h"
#include "src/store/store.h"
#include "src/store/transaction.h"

namespace quorvane::store {

// --- Settings ---

base::Result<std::string> Store::Setting(std::string_view key) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  const std::string* value = config_->Setting(key);
  if (value == nullptr) return ErrNotFound;
  // Copied while the mutex is held: the pointer refers to a string inside the settings table,
  // which a later commit may overwrite once the lock is gone.
  return *value;
}

base::Error Store::SetSetting(std::string_view key, std::string_view value) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  Transaction tx;
  tx.settings.emplace(std::string(key), std::string(value));
  return CommitLocked({}, std::move(tx));
}

// --- Destinations ---

base::Error Store::SaveDestination(const model::Destination& destination) {
  QV_RETURN_IF_ERROR(destination.Validate());
  // Sealing needs only the argument and none of the tables, so it is done before the mutex is
  // taken and holds up no other caller.
  QV_ASSIGN_OR_RETURN(std::string sealed, SealValue(*aead_, destination));
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  Transaction tx;
  tx.destinations.emplace(destination.id, std::move(sealed));
  return CommitLocked({}, std::move(tx));
}

base::Result<model::Destination> Store::Destination(std::string_view id) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  return config_->Destination(id);
}

base::Result<std::vector<model::Destination>> Store::Destinations() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  // Destinations are ordered by the ID's bytes.
  std::vector<model::Destination> out;
  out.reserve(config_->destinations().size());
  for (const auto& [id, sealed] : config_->destinations()) {
    // One destination that cannot be opened fails the whole listing with its error; a partial list
    // is not returned.
    QV_ASSIGN_OR_RETURN(model::Destination d, config_->Destination(id));
    out.push_back(std::move(d));
  }
  return out;
}

base::Error Store::DeleteDestination(std::string_view id) {
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  QV_RETURN_IF_ERROR(Available());
  if (!config_->destinations().contains(std::string(id))) return ErrNotFound;
  auto names = [&](const std::vector<std::string>& ids) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  };
  // A flow can hold a destination through its draft or through its active version. If version 3 is
  // active and names d1, taking d1 out of the draft is not enough: the delete is still refused.
  // Other versions are not looked at.
  for (const auto& [flow_id, record] : config_->flows()) {
    model::Version draft;
    // The draft is opened into the flow part of a Version so that TargetIDs serves drafts and
    // published versions alike.
    QV_RETURN_IF_ERROR(OpenValue(*aead_, record.draft, &draft.flow));
    bool used = names(draft.TargetIDs());
    if (!used && record.active != 0) {
      QV_ASSIGN_OR_RETURN(model::Version active,
                          config_->Version(record.active));
      used = names(active.TargetIDs());
    }
    if (used) {
      // Wrapping ErrConflict lets callers match the error by identity, while the text names the
      // first flow found, in ID order.
      return base::Error::Wrap(std::string(ErrConflict.text) +
                                   "：目标仍被数据流 " + flow_id + " 引用",
                               ErrConflict);
    }
  }
  Transaction tx;
  tx.delete_destination = std::string(id);
  return CommitLocked({}, std::move(tx));
}

// --- Drafts ---

base::Error Store::SaveDraft(const model::Flow& flow) {
  QV_ASSIGN_OR_RETURN(std::string sealed, SealValue(*aead_, flow));
  base::MutexLock lock(&mu_);
  ExclusiveScope exclusive(this);
  FlowRecord record;
  if (const FlowRecord* stored = config_->FindFlow(flow.id);
      stored != nullptr) {
    // Starts from the stored record because the commit replaces it whole: the active version and
    // the enabled switch carry over and only the draft changes. With version 4 active, a draft
    // carrying revision 3 is refused below.
    record = *stored;
  }
  // The revision is the optimistic lock: a draft saved after a publish must
  // carry the version it was read with.
  if (record.active != flow.revision) return ErrConflict;
  record.id = flow.id;
  record.draft = std::move(sealed);
  Transaction tx;
  tx.flows.push_back(std::move(record));
  return CommitLocked({}, std::move(tx));
}

base::Result<model::Flow> Store::Flow(std::string_view id) {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  // The revision handed out is the record's active version, the value SaveDraft later compares.
  return config_->Flow(id);
}

base::Result<std::vector<model::Flow>> Store::Flows() {
  base::MutexLock lock(&mu_);
  QV_RETURN_IF_ERROR(Available());
  std::vector<model::Flow> out;
  out.reserve(config_->flows().size());
  for (const auto& [id, record] : config_->flows()) {
    QV_ASSIGN_OR_RETURN(model::Flow f, config_->Flow(id));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace quorvane::store
