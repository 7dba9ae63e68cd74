// The deployment and status views and the delete precondition: read-only
// over the manager's nodes, tasks and cached versions.

#include "src/cluster/views.h"

#include <algorithm>
#include <utility>

#include "src/cluster/json.h"
#include "src/cluster/manager.h"
#include "src/model/json.h"
#include "src/store/facets.h"

namespace quorvane::cluster {

namespace {

// A map entry, or the zero value when absent.
template <typename Map>
typename Map::mapped_type Lookup(const Map& m, const std::string& key) {
  // `find` keeps the map unchanged where operator[] would insert. For the version maps the zero
  // value reads as "nothing installed" or "nothing assigned".
  auto it = m.find(key);
  return it == m.end() ? typename Map::mapped_type{} : it->second;
}

// The report's counter record of the flow, or nullptr.
const model::Stats* FlowCounters(const Report& report,
                                 const std::string& flow_id) {
  // The pointer leads into `report` and is valid only while its `stats` are unchanged. Callers can
  // tell a missing record (nullptr) from one whose counters are zero, and CanDelete depends on
  // that difference.
  for (const model::Stats& s : report.stats) {
    if (s.id == flow_id) return &s;
  }
  return nullptr;
}

// Adds one node's counter record into the running sum.
void AddCounters(model::Stats& sum, const model::Stats& s) {
  sum.pending += s.pending;
  sum.failed += s.failed;
  sum.bytes += s.bytes;
  sum.received += s.received;
  sum.sent += s.sent;
  sum.dropped += s.dropped;
  sum.last_sent = std::max(sum.last_sent, s.last_sent);
  // The last non-empty error in node order wins, whatever its time; a node without an error
  // doesn't erase an earlier one.
  if (!s.last_error.empty()) sum.last_error = s.last_error;
}

// A map keyed by flow ID as one JSON object, in key order; each value is
// written by the WriteJson of its own namespace.
template <typename Map>
void WriteMap(base::JsonWriter& w, const Map& m) {
  w.BeginObject();
  for (const auto& entry : m) {
    w.Key(entry.first);
    WriteJson(w, entry.second);
  }
  w.EndObject();
}

source::State Waiting() {
  return source::State{.status = std::string(kSourceWaiting)};
}

}  // namespace

// One pass builds the rows and counts the desired, failing and current nodes; the status then
// follows from the counts alone. With revision 3 and two desired nodes at versions 3 and 2,
// desired is 2 and current is 1, so the flow is syncing.
Deployment DeploymentOf(const std::vector<Node>& nodes, const model::Flow& flow,
                        const cluster::Task& task) {
  Deployment d;
  d.flow_id = flow.id;
  d.version = flow.revision;
  d.mode = std::string(Exclusive(flow) ? kModeExclusive : kModeShared);
  d.task = task;
  const bool exclusive = d.mode == kModeExclusive;
  int desired = 0, failing = 0, current = 0;
  for (const Node& n : nodes) {
    if (n.removed) continue;
    const Report& r = n.report;
    const int64_t installed = Lookup(r.installed, flow.id);
    // A node closed to new tasks (`assign` false) stays eligible while it reports the flow
    // installed, so closing it doesn't take away what it already runs. Draining overrides that.
    const bool eligible = flow.enabled && InLocation(flow, n.id) &&
                          !n.draining && (n.assign || installed > 0);
    DeploymentNode row;
    row.id = n.id;
    row.name = n.name;
    row.online = n.online;
    // The test for an empty owner keeps an unowned exclusive flow from matching a node by
    // accident: no row is desired then.
    row.desired = eligible && (!exclusive || (!task.owner_node_id.empty() &&
                                              task.owner_node_id == n.id));
    row.installed = installed;
    row.source = Lookup(r.sources, flow.id);
    // Only the status is replaced; the error and start time of the last report stay readable.
    if (!n.online) row.source.status = std::string(kSourceOffline);
    row.error = Lookup(r.errors, flow.id);
    if (row.desired) {
      ++desired;
      // Counted whether or not the node is online, so an error in an offline node's last report
      // still yields a partial failure.
      if (!row.error.empty()) ++failing;
      if (n.online && r.active.count(flow.id) > 0 &&
          installed == flow.revision && row.error.empty()) {
        ++current;
      }
    }
    d.workers.push_back(std::move(row));
  }
  // The order matters. A disabled flow has no desired node and would otherwise read as waiting,
  // and with no desired node 0 == 0 would otherwise read as running.
  if (!flow.enabled) {
    d.status = std::string(kDeployStopped);
  } else if (desired == 0) {
    d.status = std::string(kDeployWaiting);
  } else if (failing > 0) {
    d.status = std::string(kDeployPartialFailure);
  } else if (current == desired) {
    d.status = std::string(kDeployRunning);
  } else {
    d.status = std::string(kDeploySyncing);
  }
  return d;
}

cluster::Deployment Manager::Deployment(const model::Flow& flow) {
  std::vector<Node> nodes = Nodes();
  return DeploymentOf(nodes, flow, Task(flow.id));
}

base::Result<FlowStats> Manager::Stats(std::string_view flow_id,
                                       std::string_view node_id) {
  const std::vector<Node> nodes = Nodes();
  const std::string id(flow_id);
  FlowStats out;
  out.stats.id = id;
  out.source = Waiting();
  // An empty `node_id` asks for all nodes and succeeds even when there are none, giving zero
  // counters and a waiting source. A named node has to turn up in the loop.
  bool found = node_id.empty();
  // Sums per destination across nodes; the map also puts the result in destination ID order.
  std::map<std::string, model::DestinationStats> targets;
  for (const Node& n : nodes) {
    if (!node_id.empty() && n.id != node_id) continue;
    const Report& r = n.report;
    for (const model::Stats& s : r.stats) {
      if (s.id == id) AddCounters(out.stats, s);
    }
    if (auto t = r.targets.find(id); t != r.targets.end()) {
      for (const model::DestinationStats& ds : t->second) {
        model::DestinationStats& sum = targets[ds.destination_id];
        sum.destination_id = ds.destination_id;
        sum.sent += ds.sent;
        sum.last_sent = std::max(sum.last_sent, ds.last_sent);
      }
    }
    // Counters above are summed for offline nodes too, but a state is taken only from an online
    // one. A named offline node gets the bare offline status, without the error or start time it
    // last reported.
    if (n.online) {
      if (auto s = r.sources.find(id); s != r.sources.end()) {
        // A running state wins over any other; among equals the later node.
        if (out.source.status != "running" || s->second.status == "running") {
          out.source = s->second;
        }
      }
    } else if (!node_id.empty()) {
      out.source.status = std::string(kSourceOffline);
    }
    found = true;
    out.sample_at = std::max(out.sample_at, r.sample_at);
  }
  if (!found) return base::Error(ErrNoWorker);
  out.targets.reserve(targets.size());
  for (auto& t : targets) out.targets.push_back(std::move(t.second));
  return out;
}

// Goes through the nodes under the lock and returns the first obstacle found, so the order of the
// checks decides which reason the caller sees. An empty error means that the flow may be deleted;
// a failed store read is passed on.
base::Error Manager::CanDelete(std::string_view flow_id) {
  base::MutexLock lock(&mu_);
  QV_ASSIGN_OR_RETURN(model::Flow flow, store_->Flow(flow_id));
  // Nothing a node says matters while the flow may still be running.
  if (flow.enabled) return ErrStopFirst;
  const std::string id(flow_id);
  const int64_t now = NowMs();
  for (const auto& entry : state_.nodes) {
    const SavedNode& saved = entry.second;
    const Node& n = saved.node;
    const Report& r = n.report;
    // A removed node's credential is revoked: it never reports again, so
    // waiting for it would keep the flow for ever. Whatever it still holds
    // was given up when it was removed.
    if (n.removed) continue;
    const int64_t assigned = Lookup(saved.assigned, id);
    const int64_t installed = Lookup(r.installed, id);
    // A node that was neither given the flow nor reports it has nothing to confirm, so its being
    // offline or unhealthy doesn't block the deletion.
    if (assigned == 0 && installed <= 0) continue;
    // Silence of exactly kOnlineMillis already counts as offline.
    if (r.stopped || now - n.last_seen >= kOnlineMillis) return ErrDrainOffline;
    // Checked before the versions and counters, so figures reported with an unhealthy store don't
    // decide the outcome.
    if (!r.healthy) return ErrDrainUnhealthy;
    // Only a report written after the last assignment can confirm the stop.
    if (auto at = saved.assigned_at.find(id);
        at != saved.assigned_at.end() && r.sequence <= at->second) {
      // An equal sequence is refused as well: with 5 stored, report 6 is the first to pass.
      return ErrStopUnconfirmed;
    }
    // An attempted version counts as an answer even if it was not installed. With 3 assigned and 2
    // installed, the node passes once it reports 3 as attempted.
    if (std::max(installed, Lookup(r.attempted, id)) < assigned) {
      return ErrAssignmentUnconfirmed;
    }
    if (r.active.count(id) > 0) return ErrStopFirst;
    const model::Stats* counters = FlowCounters(r, id);
    // Failed records hold the flow back just as pending ones do.
    if (counters != nullptr && counters->pending + counters->failed > 0) {
      return ErrBacklog;
    }
    // A missing record is not read as an empty queue while the flow is installed.
    if (installed > 0 && counters == nullptr) return ErrQueueUnknown;
  }
  return base::Error();
}

// Copies what it needs under one lock, then builds the views from the copies after the lock is
// released, so all three parts of the result describe the same moment.
base::Result<cluster::Status> Manager::Status() {
  std::vector<model::Flow> flows;
  std::map<std::string, cluster::Task> tasks;
  std::vector<Node> nodes;
  {
    base::MutexLock lock(&mu_);
    QV_ASSIGN_OR_RETURN(std::vector<store::FlowHead> heads, ConfigsLocked());
    flows.reserve(heads.size());
    for (const store::FlowHead& head : heads) {
      model::Flow f;
      // A flow without a cached published version keeps only its ID and enabled flag. Its revision
      // stays unset, which keeps it out of the deployments below while it still gets counters and
      // a source.
      if (auto c = config_.find(head.id);
          head.revision > 0 && c != config_.end()) {
        f = c->second.version.flow;
        f.revision = c->second.revision;
      } else {
        f.id = head.id;
      }
      // Taken from the head, not the published version, because a flow can be switched on or off
      // without publishing again.
      f.enabled = head.enabled;
      flows.push_back(std::move(f));
      if (auto t = state_.tasks.find(head.id); t != state_.tasks.end()) {
        tasks.insert(*t);
      }
    }
    nodes = NodesLocked();
  }

  cluster::Status out;
  std::map<std::string, size_t> index;  // flow ID to its place in `flows`
  out.flows.reserve(flows.size());
  for (const model::Flow& f : flows) {
    index.emplace(f.id, out.flows.size());
    model::Stats s;
    s.id = f.id;
    out.flows.push_back(std::move(s));
    out.sources.emplace(f.id, Waiting());
  }
  for (const Node& n : nodes) {
    for (const model::Stats& s : n.report.stats) {
      // Records of flows that are not in the list are dropped, here and for the sources below.
      if (auto at = index.find(s.id); at != index.end()) {
        AddCounters(out.flows[at->second], s);
      }
    }
    if (!n.online) continue;
    for (const auto& s : n.report.sources) {
      auto cur = out.sources.find(s.first);
      if (cur == out.sources.end()) continue;
      // The same rule as in Stats: running is replaced only by running, anything else by the later
      // online node.
      if (cur->second.status == "running" && s.second.status != "running") {
        continue;
      }
      cur->second = s.second;
    }
  }
  for (const model::Flow& f : flows) {
    if (f.revision <= 0) continue;
    // Without a task the lookup gives an empty one, hence no owner, and an exclusive flow then
    // shows as waiting.
    out.deployments.emplace(f.id, DeploymentOf(nodes, f, Lookup(tasks, f.id)));
  }
  return out;
}

void WriteJson(base::JsonWriter& w, const DeploymentNode& v) {
  w.BeginObject();
  w.StringMember("id", v.id);
  w.StringMember("name", v.name);
  w.BoolMember("online", v.online);
  w.BoolMember("desired", v.desired);
  w.IntMember("installed", v.installed);
  w.Key("source");
  source::WriteJson(w, v.source);
  w.OptString("error", v.error);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Deployment& v) {
  w.BeginObject();
  w.StringMember("flow_id", v.flow_id);
  w.IntMember("version", v.version);
  w.StringMember("mode", v.mode);
  w.StringMember("status", v.status);
  w.Key("task");
  WriteJson(w, v.task);
  w.Key("workers");
  w.BeginArray();
  for (const DeploymentNode& n : v.workers) WriteJson(w, n);
  w.EndArray();
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const Status& v) {
  w.BeginObject();
  // The counters form an array whose records carry their own IDs; sources and deployments are
  // objects keyed by flow ID.
  w.Key("flows");
  w.BeginArray();
  for (const model::Stats& s : v.flows) model::WriteJson(w, s);
  w.EndArray();
  w.Key("sources");
  WriteMap(w, v.sources);
  w.Key("deployments");
  WriteMap(w, v.deployments);
  w.EndObject();
}

}  // namespace quorvane::cluster
