// The sync scheduler: every worker's report in, its plan out.

#include <algorithm>
#include <utility>

#include "src/cluster/manager.h"

namespace quorvane::cluster {

using base::Error;

namespace {

// A map entry, or 0 when absent.
template <typename Map>
auto Entry(const Map& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

// The report holds a start or installation error of exactly this version;
// an error left from an earlier version does not count.
bool Failed(const Report& report, const std::string& flow_id, int64_t version) {
  auto err = report.errors.find(flow_id);
  return err != report.errors.end() && !err->second.empty() &&
         Entry(report.attempted, flow_id) == version;
}

}  // namespace

base::Result<Plan> Manager::Sync(const Identity& identity, Report report) {
  base::MutexLock lock(&mu_);
  SavedNode* saved = FindLocked(identity.id);
  if (saved == nullptr || saved->node.removed ||
      !SecretMatches(identity.credential, saved->credential)) {
    return ErrCredentialRevoked;
  }
  const int64_t now = NowMs();
  if (report.protocol != kProtocol) return ErrProtocol;
  Node& node = saved->node;
  const bool new_instance = report.instance != node.report.instance;
  // A local worker re-registered by Local has shut out its predecessor by
  // the credential change already; only remote nodes wait out the fence.
  const bool reregistered = node.local && reregistered_.count(node.id) > 0;
  if (new_instance && !reregistered && !node.report.stopped &&
      now - node.last_seen < kInstanceFenceMillis) {
    return ErrActiveInstance;
  }
  if (!new_instance && node.report.sequence >= report.sequence) {
    return ErrStaleReport;
  }
  // Nothing has changed up to here.

  reregistered_.erase(node.id);
  if (new_instance) saved->assigned_at.clear();
  saved->join_hash.clear();
  node.last_seen = now;
  node.hostname = report.hostname;
  node.ready = report.ready;
  std::map<std::string, cluster::Result> results = std::move(report.results);
  report.results.clear();
  node.report = std::move(report);
  const Report& last = node.report;

  std::vector<std::string> acknowledged;
  acknowledged.reserve(results.size());
  for (const auto& r : results) acknowledged.push_back(r.first);
  TakeResultsLocked(node.id, results);

  QV_ASSIGN_OR_RETURN(std::vector<store::FlowHead> heads, ConfigsLocked());

  Plan plan;
  plan.lease_all = !node.local;
  plan.recheck = node.recheck;
  plan.manager_id = id_;
  plan.lease_millis = kLeaseMillis;
  plan.draining = node.draining;
  std::vector<std::pair<std::string, Assignment>> cached;  // by flow ID
  // The flows given to the worker in this plan, by flow ID.
  std::map<std::string, int64_t> assigned;
  for (const store::FlowHead& head : heads) {
    if (head.revision == 0) continue;
    auto entry = config_.find(head.id);
    if (entry == config_.end()) continue;
    const CachedFlow& flow = entry->second;
    const int64_t installed = Entry(last.installed, head.id);
    // A worker that still holds items of an older version gets the current
    // snapshot, for replays.
    if (installed > 0 && installed != flow.revision) {
      cached.emplace_back(head.id, Assignment{.version_id = flow.revision,
                                              .version = flow.version});
    }
    if (!head.enabled) continue;
    const size_t before = plan.assignments.size();
    if (flow.exclusive) {
      ScheduleTaskLocked(head.id, flow, *saved, now, &plan);
    } else if (InLocation(flow.version.flow, node.id) && !plan.draining &&
               last.healthy && (node.assign || installed > 0)) {
      // A node with some version installed keeps its flow while new tasks
      // are switched off for it.
      plan.assignments.push_back(
          {.version_id = flow.revision, .version = flow.version});
    }
    if (plan.assignments.size() > before) assigned[head.id] = flow.revision;
  }
  for (auto& c : cached) {
    if (assigned.count(c.first) > 0) continue;
    if (!plan.cached_versions) plan.cached_versions.emplace();
    plan.cached_versions->push_back(std::move(c.second));
  }
  if (!acknowledged.empty()) plan.ack_results = std::move(acknowledged);
  if (auto pending = state_.commands.find(node.id);
      pending != state_.commands.end()) {
    for (const auto& c : pending->second) plan.commands.push_back(c.second);
  }
  for (const auto& a : assigned) {
    saved->assigned[a.first] = a.second;
    saved->assigned_at[a.first] = last.sequence;
  }
  QV_RETURN_IF_ERROR(PersistLocked());
  return plan;
}

void Manager::ScheduleTaskLocked(const std::string& flow_id,
                                 const CachedFlow& flow,
                                 const SavedNode& syncing, int64_t now,
                                 Plan* plan) {
  const int64_t version = flow.revision;
  const model::Flow& config = flow.version.flow;
  cluster::Task& task = state_.tasks[flow_id];
  task.flow_id = flow_id;
  task.task_id = flow_id + ":" + flow.identity;

  const SavedNode* owner =
      task.owner_node_id.empty() ? nullptr : FindLocked(task.owner_node_id);
  bool owner_live = false;
  bool released = false;
  if (owner != nullptr) {
    const Node& o = owner->node;
    owner_live = !o.removed && !o.draining && !o.report.stopped &&
                 !Failed(o.report, flow_id, version) &&
                 InLocation(config, o.id) &&
                 now - o.last_seen < kOwnerLiveMillis;
    released = o.report.stopped ||
               Entry(o.report.released, flow_id) >= task.assignment_epoch;
  }
  // An unowned task is granted at once; an owned one only once its owner
  // gave it up or its lease has ended with the grace, and never before the
  // restart barrier, so an owner from before a restart can renew first.
  const bool may_move =
      task.owner_node_id.empty() ||
      ((released || now > task.lease_until + kLeaseGraceMillis) &&
       now >= barrier_);
  const bool identity_changed = task.identity != flow.identity;

  if ((identity_changed || !owner_live) && may_move) {
    std::vector<const Node*> candidates;
    for (const auto& entry : state_.nodes) {
      const Node& n = entry.second.node;
      if (InLocation(config, n.id) && n.assign && !n.draining && !n.removed &&
          n.report.healthy && !n.report.stopped &&
          !Failed(n.report, flow_id, version) &&
          now - n.last_seen < kCandidateMillis) {
        candidates.push_back(&n);
      }
    }
    // Fewest running flows first; the node map is ordered by ID, and the
    // stable sort keeps that order among equal loads.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Node* a, const Node* b) {
                       return a->report.active.size() < b->report.active.size();
                     });
    // A position in another upstream means nothing to the new one.
    if (identity_changed) task.cursor.clear();
    task.owner_node_id = candidates.empty() ? "" : candidates.front()->id;
    task.identity = flow.identity;
    ++task.assignment_epoch;
    task.version = version;
    task.lease_until = 0;
  }

  const Node& node = syncing.node;
  const Report& report = node.report;
  if (task.owner_node_id != node.id || node.draining ||
      Failed(report, flow_id, version) || !InLocation(config, node.id) ||
      !report.healthy || task.identity != flow.identity) {
    return;
  }
  // A new version, or a task the worker gave up, goes out under a new epoch
  // that the worker has not fenced.
  if (task.version != version ||
      Entry(report.released, flow_id) >= task.assignment_epoch) {
    ++task.assignment_epoch;
    task.version = version;
  }
  const int64_t lease_before = task.lease_until;
  task.lease_until = now + kLeaseMillis;
  plan->assignments.push_back({.version_id = version,
                               .version = flow.version,
                               .epoch = task.assignment_epoch,
                               .exclusive = true,
                               .identity = flow.identity,
                               .cursor = task.cursor});
  // Only a position reached under this very epoch and upstream, reported
  // while the lease it was reached under still ran, is handed on.
  auto cursor = report.cursors.find(flow_id);
  if (cursor != report.cursors.end() &&
      cursor->second.epoch == task.assignment_epoch &&
      cursor->second.identity == flow.identity && now < lease_before) {
    task.cursor = cursor->second.value;
  }
}

}  // namespace quorvane::cluster
