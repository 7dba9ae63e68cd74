#pragma once

// The read-only views the management server serves about where flows run
// and how they are doing, computed from the last report of each node and
// never by asking a worker: the deployment of one flow, a flow's counters,
// one status snapshot of every flow, and (as Manager::CanDelete) the
// precondition of a flow's deletion. The Manager methods that take their
// copies under its lock live in views.cc; the rule shared by the deployment
// and the status views is `DeploymentOf`, a pure function.
//
// Thread-safety: records are plain values; the functions are pure.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/error.h"
#include "src/base/json_writer.h"
#include "src/cluster/types.h"
#include "src/model/model.h"
#include "src/source/manager.h"

namespace quorvane::cluster {

// Deployment modes and statuses.
inline constexpr std::string_view kModeShared = "shared";
inline constexpr std::string_view kModeExclusive = "exclusive";
inline constexpr std::string_view kDeployStopped = "stopped";
inline constexpr std::string_view kDeployWaiting = "waiting";
inline constexpr std::string_view kDeployRunning = "running";
inline constexpr std::string_view kDeploySyncing = "syncing";
inline constexpr std::string_view kDeployPartialFailure = "partial_failure";
// The source status of a row (or a named node's counters) whose node is
// not online.
inline constexpr std::string_view kSourceOffline = "offline";
// The source status of a flow no online node reports.
inline constexpr std::string_view kSourceWaiting = "waiting";

// Why a flow may not be deleted yet.
inline constexpr base::ErrorSentinel ErrStopFirst{
    "先停止数据流并等待 Worker 确认"};
inline constexpr base::ErrorSentinel ErrDrainOffline{
    "关联 Worker 离线，无法确认已排空"};
inline constexpr base::ErrorSentinel ErrDrainUnhealthy{
    "关联 Worker 存储不健康，无法确认已排空"};
inline constexpr base::ErrorSentinel ErrStopUnconfirmed{
    "等待 Worker 确认最新下发后的停止状态"};
inline constexpr base::ErrorSentinel ErrAssignmentUnconfirmed{
    "等待 Worker 确认已下发的任务状态"};
inline constexpr base::ErrorSentinel ErrBacklog{"Worker 仍有积压或失败记录"};
inline constexpr base::ErrorSentinel ErrQueueUnknown{
    "Worker 队列状态缺失，无法确认已排空"};
// Counters asked of a node ID that no node has.
inline constexpr base::ErrorSentinel ErrNoWorker{"Worker 不存在"};

// One node's part in a flow.
struct DeploymentNode {
  std::string id{};
  std::string name{};
  bool online = false;
  bool desired = false;   // the node should run the flow
  int64_t installed = 0;  // the flow's version the node reports installed
  // As reported; its status is kSourceOffline when the node is not online.
  source::State source{};
  std::string error{};  // the node's reported error for the flow

  bool operator==(const DeploymentNode&) const = default;
};

// Where one flow runs.
struct Deployment {
  std::string flow_id{};
  int64_t version = 0;  // the flow's active published version
  std::string mode{};   // kModeShared or kModeExclusive
  std::string status{};
  cluster::Task task{};  // empty when the flow has no exclusive task
  // One row per node that is not removed, in node order.
  std::vector<DeploymentNode> workers{};

  bool operator==(const Deployment&) const = default;
};

// A flow's counters over all nodes or one node.
struct FlowStats {
  model::Stats stats{};
  std::vector<model::DestinationStats> targets{};  // one per destination ID
  source::State source{};
  int64_t sample_at = 0;  // Unix ms of the newest report counted

  bool operator==(const FlowStats&) const = default;
};

// Every flow in one snapshot.
struct Status {
  std::vector<model::Stats> flows{};  // in flow ID order
  std::map<std::string, source::State> sources{};
  // Every flow that has a published version.
  std::map<std::string, cluster::Deployment> deployments{};

  bool operator==(const Status&) const = default;
};

// The deployment of `flow` (its `revision` the active version, its
// `enabled` the stored flag) over `nodes` (as Manager::Nodes gives them)
// with the flow's exclusive task.
Deployment DeploymentOf(const std::vector<Node>& nodes, const model::Flow& flow,
                        const cluster::Task& task);

// {"id","name","online","desired","installed","source","error"(omitempty)}
void WriteJson(base::JsonWriter& w, const DeploymentNode& v);
// {"flow_id","version","mode","status","task","workers"}; workers is [] when
// empty.
void WriteJson(base::JsonWriter& w, const Deployment& v);
// {"flows","sources","deployments"}; flows is [] when empty.
void WriteJson(base::JsonWriter& w, const Status& v);

}  // namespace quorvane::cluster
