// Commands queued for one worker, the wait for their results, the read of
// one exclusive task and the cache of active published versions.

#include <chrono>
#include <set>
#include <utility>

#include "src/base/clock.h"
#include "src/cluster/manager.h"
#include "src/store/facets.h"

namespace quorvane::cluster {

using base::Error;

Error Manager::Command(const base::Context& ctx, std::string_view node_id,
                       std::string_view kind, int64_t item_id,
                       cluster::Result* result) {
  cluster::Command command;
  command.kind = std::string(kind);
  command.item_id = item_id;
  return RunCommand(ctx, node_id, std::move(command), result);
}

Error Manager::Diagnose(const base::Context& ctx, std::string_view node_id,
                        base::json::Value request, cluster::Result* result) {
  cluster::Command command;
  command.kind = "diagnostic";
  command.diagnostic = std::move(request);
  if (std::optional<base::Context::TimePoint> deadline = ctx.Deadline()) {
    // The worker compares the deadline with its own wall clock.
    const base::Clock::WallTime wall =
        clock_.WallNow() + (*deadline - clock_.MonoNow());
    command.deadline = base::UnixMillis(wall);
  }
  return RunCommand(ctx, node_id, std::move(command), result);
}

Error Manager::RunCommand(const base::Context& ctx, std::string_view node_id,
                          cluster::Command command, cluster::Result* result) {
  *result = cluster::Result();
  const std::string node(node_id);
  const std::string id = RandomID();
  {
    base::MutexLock lock(&mu_);
    const SavedNode* saved = FindLocked(node);
    if (saved == nullptr || saved->node.removed || saved->node.report.stopped ||
        NowMs() - saved->node.last_seen > kOnlineMillis) {
      return ErrOffline;
    }
    command.id = id;
    auto [pending, created] = state_.commands.try_emplace(node);
    pending->second.emplace(id, std::move(command));
    if (Error err = PersistLocked(); !err.ok()) {
      if (created) {
        state_.commands.erase(pending);
      } else {
        pending->second.erase(id);
      }
      return err;
    }
    waiting_.insert(id);
  }
  // The wait runs without the lock; the worker picks the command up at its
  // next sync and answers in the report after it.
  while (true) {
    if (Error err = clock_.Sleep(ctx, kCommandPoll); !err.ok()) {
      ForgetCommand(node, id);
      return err;
    }
    std::optional<cluster::Result> found;
    {
      base::MutexLock lock(&mu_);
      if (auto n = results_.find(node); n != results_.end()) {
        if (auto r = n->second.find(id); r != n->second.end()) {
          found = std::move(r->second);
        }
      }
    }
    if (!found) continue;
    ForgetCommand(node, id);
    *result = std::move(*found);
    if (!result->error.empty()) return Error::New(result->error);
    return Error();
  }
}

void Manager::ForgetCommand(const std::string& node_id, const std::string& id) {
  base::MutexLock lock(&mu_);
  // The withdrawal reaches the store with the next write of the state; a
  // result that arrives later is acknowledged and dropped.
  if (auto pending = state_.commands.find(node_id);
      pending != state_.commands.end()) {
    pending->second.erase(id);
    if (pending->second.empty()) state_.commands.erase(pending);
  }
  if (auto n = results_.find(node_id); n != results_.end()) {
    n->second.erase(id);
    if (n->second.empty()) results_.erase(n);
  }
  waiting_.erase(id);
}

void Manager::TakeResultsLocked(
    const std::string& node_id,
    std::map<std::string, cluster::Result>& results) {
  auto pending = state_.commands.find(node_id);
  if (pending == state_.commands.end()) return;
  for (auto& r : results) {
    if (pending->second.erase(r.first) == 0) continue;
    // A command queued before a restart has nobody waiting for it: it has
    // been carried out, and its result would only be kept for ever.
    if (waiting_.count(r.first) > 0) {
      results_[node_id][r.first] = std::move(r.second);
    }
  }
  if (pending->second.empty()) state_.commands.erase(pending);
}

cluster::Task Manager::Task(std::string_view flow_id) {
  base::MutexLock lock(&mu_);
  auto it = state_.tasks.find(std::string(flow_id));
  return it == state_.tasks.end() ? cluster::Task() : it->second;
}

base::Result<std::vector<store::FlowHead>> Manager::ConfigsLocked() {
  QV_ASSIGN_OR_RETURN(std::vector<store::FlowHead> heads, store_->FlowHeads());
  std::set<std::string> present;
  for (const store::FlowHead& head : heads) {
    present.insert(head.id);
    if (head.revision == 0) continue;
    auto it = config_.find(head.id);
    if (it != config_.end() && it->second.revision == head.revision) continue;
    QV_ASSIGN_OR_RETURN(model::Version version, store_->Version(head.revision));
    version.flow.revision = head.revision;
    CachedFlow entry;
    entry.identity = SourceIdentity(version.flow);
    entry.exclusive = Exclusive(version.flow);
    entry.revision = head.revision;
    entry.version = std::move(version);
    config_.insert_or_assign(head.id, std::move(entry));
  }
  std::erase_if(config_,
                [&](const auto& entry) { return !present.count(entry.first); });
  return heads;
}

}  // namespace quorvane::cluster
