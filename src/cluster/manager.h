#pragma once

// The cluster manager of a server process: the one owner of the cluster
// state (its identity, every node ever registered, the join tokens, the
// exclusive tasks and the pending commands), kept in memory and written as
// one JSON value into the settings key "cluster" of the manager's store
// after every change.
//
// Operations by concern:
//   manager.cc   creation, join tokens, Join, Local, Authenticate, Nodes,
//                Edit, Drain, Resume, Remove, ValidateLocation
//   sync.cc      Sync: a worker's report in, its plan out; exclusive tasks
//                with their owners, epochs, leases and hand-over cursors
//   commands.cc  commands queued for one worker and the wait for their
//                results; Task; the cache of active published versions
//
// Durability: every change is written to the store with `mu_` held, and no
// caller hears of a change before the write has succeeded. A refused write
// undoes the change, except in Sync, which keeps the report it recorded in
// memory for the next successful write (the worker gets no plan).
//
// Secrets: join tokens and node credentials exist in the clear only in the
// answers that hand them out; the state keeps their SHA-256 digests and
// compares presented secrets by digest in constant time. A repeated Join and
// every Local issue a new credential, which replaces the previous one.
//
// Time: one injected clock; all stored times are its wall time in Unix
// milliseconds, and the wait for a command's result sleeps on it, so tests
// move time instead of waiting.
//
// Thread-safety: every public method is safe from any thread. Lock order:
// `mu_` before the store's own lock; nothing else is taken under `mu_`.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/json/value.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/base/thread_annotations.h"
#include "src/cluster/types.h"
#include "src/cluster/views.h"
#include "src/http/message.h"
#include "src/model/model.h"
#include "src/store/queue.h"

namespace quorvane::store {
class Configuration;
}  // namespace quorvane::store

namespace quorvane::cluster {

// Refusals, as the management API and the node endpoints pass them on.
inline constexpr base::ErrorSentinel ErrTooManyTokens{
    "加入凭证过多，请等待过期"};
inline constexpr base::ErrorSentinel ErrWorkerIdentity{"Worker 身份无效"};
inline constexpr base::ErrorSentinel ErrIdentityUsed{"Worker 身份已使用或撤销"};
inline constexpr base::ErrorSentinel ErrJoinToken{"加入凭证无效或已过期"};
inline constexpr base::ErrorSentinel ErrLocalIsRemote{
    "本机 Worker 身份不能复用远端节点"};
inline constexpr base::ErrorSentinel ErrSecondLocal{
    "仅允许一个本机 Worker，请恢复原数据目录"};
inline constexpr base::ErrorSentinel ErrLocalRevoked{"本机 Worker 身份已撤销"};
inline constexpr base::ErrorSentinel ErrNameTooLong{"名称或标签过长"};
inline constexpr base::ErrorSentinel ErrNotResumable{
    "Worker 必须在线且存储健康"};
inline constexpr base::ErrorSentinel ErrRemoveLocal{
    "本机 Worker 请使用排空关闭，可随后恢复"};
inline constexpr base::ErrorSentinel ErrNotDrained{
    "尚未收到在线 Worker 的最终排空确认；强制移除须显式 force=true"};
inline constexpr base::ErrorSentinel ErrLocation{"运行位置含无效或重复 Worker"};
inline constexpr base::ErrorSentinel ErrCredentialRevoked{"Worker 凭证已撤销"};
inline constexpr base::ErrorSentinel ErrProtocol{"Worker 协议版本不兼容"};
inline constexpr base::ErrorSentinel ErrActiveInstance{
    "该 Worker 身份已有活动实例"};
inline constexpr base::ErrorSentinel ErrStaleReport{"过期状态上报"};
inline constexpr base::ErrorSentinel ErrOffline{
    "Worker 离线，无法操作本地记录"};

// A node seen less than this long ago is online in the views; one seen at
// most this long ago still takes a resume or a command.
inline constexpr int64_t kOnlineMillis = 15000;
// Another instance of a worker ID is refused while the stored report is
// this fresh and not the final one.
inline constexpr int64_t kInstanceFenceMillis = 30000;
// An owner seen less than this long ago keeps its exclusive task.
inline constexpr int64_t kOwnerLiveMillis = 30000;
// Only a node seen less than this long ago is given an exclusive task.
inline constexpr int64_t kCandidateMillis = 15000;
// A task whose owner has not released it moves only this long after the
// lease end.
inline constexpr int64_t kLeaseGraceMillis = 5000;
// After a restart over an existing state no owned task moves for this long:
// one lease and its grace, so every owner can renew first.
inline constexpr int64_t kRestartBarrierMillis = 35000;
// Lifetime of a join token.
inline constexpr int64_t kJoinTokenMillis = 600000;
inline constexpr size_t kMaxLiveTokens = 100;
inline constexpr size_t kMaxAuditTexts = 100;
inline constexpr size_t kMaxLabels = 32;
inline constexpr size_t kMaxNameBytes = 128;
inline constexpr size_t kMaxWorkerIdBytes = 64;
// How often a waiting command looks for its result.
inline constexpr std::chrono::milliseconds kCommandPoll{100};

// A join token as the console hands it out.
struct IssuedToken {
  std::string token{};
  int64_t until = 0;  // Unix ms
};

class Manager;

// Creates the manager over its store: loads the state under "cluster", or
// makes and stores a new one with a new manager ID. Over an existing state
// no owned exclusive task moves for kRestartBarrierMillis.
// REQUIRES: `store` and `clock` outlive the manager.
base::Result<std::unique_ptr<Manager>> NewManager(
    store::Configuration* store,
    const base::Clock& clock = base::SystemClock());

class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The manager ID; fixed for the life of the state.
  const std::string& ID() const { return id_; }

  // --- Nodes and join tokens (manager.cc) ---

  // A new one-use join token, valid for kJoinTokenMillis.
  base::Result<IssuedToken> JoinToken() QV_EXCLUDES(mu_);
  // A worker joins with a live token. Repeated before the node's first
  // accepted sync (its answer may have been lost), the same token gives the
  // same node a new credential; the earlier one stops working.
  base::Result<Identity> Join(std::string_view id, std::string_view name,
                              std::string_view token, std::string_view hostname)
      QV_EXCLUDES(mu_);
  // Registers or re-confirms the server's in-process worker, with a new
  // credential at every call. The first sync presenting that credential may
  // come from a new instance without waiting out the instance fence: see
  // `reregistered_`.
  base::Result<Identity> Local(std::string_view id, std::string_view name)
      QV_EXCLUDES(mu_);
  // Whether `credential` is the current one of a node that is not removed.
  bool Authenticate(std::string_view id, std::string_view credential)
      QV_EXCLUDES(mu_);
  // Every node, removed ones included, with `online` and `ready` computed
  // and reported cursor values masked; local nodes first, then by ID.
  std::vector<Node> Nodes() QV_EXCLUDES(mu_);
  // Sets the name and the labels (an empty map clears them) and, when
  // given, `assign`.
  base::Error Edit(std::string_view id, std::string_view name,
                   const std::map<std::string, std::string>& labels,
                   std::optional<bool> assign) QV_EXCLUDES(mu_);
  // Starts draining the node (a draining one keeps its operation ID);
  // returns the drain's operation ID.
  base::Result<std::string> Drain(std::string_view id) QV_EXCLUDES(mu_);
  // Ends draining, switches `assign` on and raises the recheck generation.
  base::Error Resume(std::string_view id) QV_EXCLUDES(mu_);
  // Revokes the node for good. Without `force` only a drained node that
  // confirmed it under its current recheck generation while online.
  base::Error Remove(std::string_view id, bool force) QV_EXCLUDES(mu_);
  // Every entry of the flow's run location names a distinct node that is
  // not removed.
  base::Error ValidateLocation(const model::Flow& flow) QV_EXCLUDES(mu_);

  // --- The scheduler (sync.cc) ---

  // Takes a worker's report and answers its plan. `identity` carries the
  // worker ID and the presented credential. On error nothing is answered.
  base::Result<Plan> Sync(const Identity& identity, Report report)
      QV_EXCLUDES(mu_);

  // --- The node endpoints (http.cc) ---

  // The handler of "POST /node/v1/join" and "POST /node/v1/sync", mounted
  // under "/node/" of the admin listener. With `require_client_certificate`
  // a request without a verified client certificate is answered 401 before
  // anything else. The manager must outlive the handler.
  http::Handler Handler(bool require_client_certificate);

  // --- Commands (commands.cc) ---

  // Queues a command of `kind` for the failure record `item_id` on the node
  // and waits, until `ctx` ends, for the worker's result. A result with an
  // error text gives that text as the error and the result in `*result`.
  base::Error Command(const base::Context& ctx, std::string_view node_id,
                      std::string_view kind, int64_t item_id,
                      cluster::Result* result) QV_EXCLUDES(mu_);
  // The same for a diagnostic request (a JSON object), with the context's
  // deadline as the command's deadline. REQUIRES: `ctx` has a deadline on
  // the manager's clock.
  base::Error Diagnose(const base::Context& ctx, std::string_view node_id,
                       base::json::Value request, cluster::Result* result)
      QV_EXCLUDES(mu_);
  // A copy of the flow's exclusive task, or an empty one.
  cluster::Task Task(std::string_view flow_id) QV_EXCLUDES(mu_);

  // --- Views (views.cc) ---

  // Where the flow runs: `flow` is the published version's flow with its
  // revision and the stored enabled flag, or the draft of a flow never
  // published.
  cluster::Deployment Deployment(const model::Flow& flow) QV_EXCLUDES(mu_);
  // The flow's counters over every node (`node_id` empty) or over one node;
  // ErrNoWorker when no node has that ID.
  base::Result<FlowStats> Stats(std::string_view flow_id,
                                std::string_view node_id) QV_EXCLUDES(mu_);
  // nil when the flow may be deleted now: it exists (else the store's
  // not-found error), is stopped, and every node that ran it has confirmed
  // since its last assignment that it holds nothing for it (a removed node
  // never reports again and is not waited for). Else the first reason found.
  base::Error CanDelete(std::string_view flow_id) QV_EXCLUDES(mu_);
  // Every flow's counters, source state and deployment in one snapshot.
  base::Result<cluster::Status> Status() QV_EXCLUDES(mu_);

 private:
  friend base::Result<std::unique_ptr<Manager>> NewManager(
      store::Configuration* store, const base::Clock& clock);

  // The active published version of one flow, as the scheduler reads it.
  struct CachedFlow {
    int64_t revision = 0;
    model::Version version;  // its flow's revision is `revision`
    std::string identity;    // SourceIdentity of the flow
    bool exclusive = false;
  };

  Manager(store::Configuration* store, const base::Clock& clock, State state,
          int64_t barrier);

  // The clock's wall time in Unix milliseconds.
  int64_t NowMs() const;
  // Writes the whole state to the store.
  base::Error PersistLocked() QV_REQUIRES(mu_);
  // Every node with `online` and `ready` computed (see Nodes).
  std::vector<Node> NodesLocked() const QV_REQUIRES(mu_);
  // The node with this ID, or nullptr.
  SavedNode* FindLocked(std::string_view id) QV_REQUIRES(mu_);

  // Refreshes the cache from the store's flow heads and returns them.
  base::Result<std::vector<store::FlowHead>> ConfigsLocked() QV_REQUIRES(mu_);
  // Moves results of the node's pending commands out of `results` into the
  // waiters' reach; results nobody waits for are dropped.
  void TakeResultsLocked(const std::string& node_id,
                         std::map<std::string, cluster::Result>& results)
      QV_REQUIRES(mu_);
  // The exclusive task of one flow at the sync of `syncing`: moves it when
  // it must move, renews the owner's lease and gives the owner its
  // assignment.
  void ScheduleTaskLocked(const std::string& flow_id, const CachedFlow& flow,
                          const SavedNode& syncing, int64_t now, Plan* plan)
      QV_REQUIRES(mu_);
  // Queues `command` for the node and waits for its result.
  base::Error RunCommand(const base::Context& ctx, std::string_view node_id,
                         cluster::Command command, cluster::Result* result)
      QV_EXCLUDES(mu_);
  // Withdraws a command and whatever result it has.
  void ForgetCommand(const std::string& node_id, const std::string& id)
      QV_EXCLUDES(mu_);

  store::Configuration* const store_;
  const base::Clock& clock_;
  const std::string id_;
  // Before this Unix ms no owned exclusive task moves; 0: none.
  const int64_t barrier_;

  base::Mutex mu_;
  State state_ QV_GUARDED_BY(mu_);
  // Flow ID to its active version; memory only, rebuilt on demand.
  std::map<std::string, CachedFlow> config_ QV_GUARDED_BY(mu_);
  // Node ID to command ID to the worker's result, for waiting callers only.
  std::map<std::string, std::map<std::string, cluster::Result>> results_
      QV_GUARDED_BY(mu_);
  // IDs of the commands a caller waits for.
  std::set<std::string> waiting_ QV_GUARDED_BY(mu_);
  // Local nodes given a credential by Local and not synced since. Only the
  // process that holds the manager's store calls Local, and the credential
  // it hands out replaces the previous one, so the instance that synced
  // before (a crashed run of this same process's worker) can no longer
  // authenticate: the first new instance with the new credential is the
  // only live one and needs no fence. Memory only: a restarted manager
  // must see Local again.
  std::set<std::string> reregistered_ QV_GUARDED_BY(mu_);
};

}  // namespace quorvane::cluster
