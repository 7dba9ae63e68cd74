#pragma once

// The management server: the administrator's sessions and API keys, the
// protection chain in front of every /api/ route, the audit log of
// management writes, its settings and the complete route table of the
// admin listener. Routes whose handlers belong to other parts of the
// service are registered now and answer 501 until those parts arrive, so
// that the chain's rules hold for the whole table.
//
//   QV_ASSIGN_OR_RETURN(auto srv, server::Server::New({.store = manager_store,
//       .audit = manager_store, .admin_password = env_password}));
//   srv->SetCluster(&cluster, /*require_worker_mtls=*/!client_ca.empty());
//   listener_options.handler = srv->Handler();
//
// Lifetime: the store, the clock, the logger and the cluster outlive the
// server and every handler it returned.
//
// Thread-safety: SetCluster before Handler; the handler then serves
// requests from any number of threads. The session registry, the API keys
// and the MCP switch each have their own lock; every configuration lives
// in the store.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/channel.h"
#include "src/base/clock.h"
#include "src/base/context.h"
#include "src/base/mutex.h"
#include "src/base/result.h"
#include "src/cluster/manager.h"
#include "src/http/listener.h"
#include "src/http/message.h"
#include "src/http/router.h"
#include "src/model/model.h"
#include "src/server/password.h"

namespace quorvane::base {
class Logger;
}  // namespace quorvane::base

namespace quorvane::pipeline {
class Processor;
}  // namespace quorvane::pipeline

namespace quorvane::store {
class AuditLog;
class Configuration;
}  // namespace quorvane::store

namespace quorvane::server {

class ApiKeys;
class Auth;
class ListenerMetrics;
class Mcp;

// What the management server needs of the cluster manager.
class Cluster {
 public:
  virtual ~Cluster() = default;
  // The display name of node `id` among the cluster's nodes, if there is
  // such a node.
  virtual std::optional<std::string> NodeName(std::string_view id) = 0;
  // Serves every request under "/node/" (the workers' join and sync). With
  // `require_client_cert`, requests without a verified client certificate
  // are refused there.
  virtual void ServeNode(http::Request& r, http::Response& w,
                         bool require_client_cert) = 0;
  // nil when every entry of the flow's run location names a distinct node
  // that is not removed; else the refusal's text.
  virtual base::Error ValidateLocation(const model::Flow& flow) = 0;
  // nil when the flow may be deleted now: it exists (else the store's
  // not-found error), is stopped, and every worker that ran it has
  // confirmed that it holds nothing for it. Else the first reason why not.
  virtual base::Error CanDelete(std::string_view flow_id) = 0;

  // The worker administration and the views of Manager (manager.h), with
  // its errors: the store's not-found error for an unknown node.
  virtual std::vector<cluster::Node> Nodes() = 0;
  virtual base::Result<cluster::IssuedToken> JoinToken() = 0;
  virtual base::Error Edit(std::string_view id, std::string_view name,
                           const std::map<std::string, std::string>& labels,
                           std::optional<bool> assign) = 0;
  virtual base::Result<std::string> Drain(std::string_view id) = 0;
  virtual base::Error Resume(std::string_view id) = 0;
  virtual base::Error Remove(std::string_view id, bool force) = 0;
  virtual cluster::Deployment Deployment(const model::Flow& flow) = 0;
  virtual base::Result<cluster::FlowStats> Stats(std::string_view flow_id,
                                                 std::string_view node_id) = 0;
  virtual base::Result<cluster::Status> Status() = 0;
  // Runs a failure command ("sample", "replay", "delete") on the node that
  // holds the record and waits, until `ctx` ends, for its result.
  virtual base::Error Command(const base::Context& ctx,
                              std::string_view node_id, std::string_view kind,
                              int64_t item_id, cluster::Result* result) = 0;
  // Runs a diagnostic request (a JSON object) on the node and waits, until
  // `ctx` ends, for its result.
  virtual base::Error Diagnose(const base::Context& ctx,
                               std::string_view node_id,
                               base::json::Value request,
                               cluster::Result* result) = 0;
};

// The Cluster of a real manager; ServeNode serves its node endpoints.
class ManagerCluster final : public Cluster {
 public:
  // REQUIRES: `manager` outlives this object.
  explicit ManagerCluster(cluster::Manager& manager) : m_(manager) {}

  std::optional<std::string> NodeName(std::string_view id) override;
  void ServeNode(http::Request& r, http::Response& w,
                 bool require_client_cert) override;
  base::Error ValidateLocation(const model::Flow& flow) override;
  base::Error CanDelete(std::string_view flow_id) override;
  std::vector<cluster::Node> Nodes() override;
  base::Result<cluster::IssuedToken> JoinToken() override;
  base::Error Edit(std::string_view id, std::string_view name,
                   const std::map<std::string, std::string>& labels,
                   std::optional<bool> assign) override;
  base::Result<std::string> Drain(std::string_view id) override;
  base::Error Resume(std::string_view id) override;
  base::Error Remove(std::string_view id, bool force) override;
  cluster::Deployment Deployment(const model::Flow& flow) override;
  base::Result<cluster::FlowStats> Stats(std::string_view flow_id,
                                         std::string_view node_id) override;
  base::Result<cluster::Status> Status() override;
  base::Error Command(const base::Context& ctx, std::string_view node_id,
                      std::string_view kind, int64_t item_id,
                      cluster::Result* result) override;
  base::Error Diagnose(const base::Context& ctx, std::string_view node_id,
                       base::json::Value request,
                       cluster::Result* result) override;

 private:
  cluster::Manager& m_;
};

// Previews that may run at once: a preview takes no publish slot and may
// spend 100 points times 100 ms of script time.
inline constexpr int kPreviewSlots = 4;
// Diagnostics this server relays at once.
inline constexpr int kDiagnosticSlots = 4;

struct Options {
  // The manager store's configuration and its audit log. Required.
  store::Configuration* store = nullptr;
  store::AuditLog* audit = nullptr;
  // The first administrator password (QUORVANE_ADMIN_PASSWORD); used only
  // while the store holds no administrator hash.
  std::string admin_password{};
  // nullptr: the system clock / the process logger.
  const base::Clock* clock = nullptr;
  const base::Logger* logger = nullptr;
  // The source of identifiers; empty: the secure random source.
  RandomSource random{};
  // Compiles the scripts of a publish and runs previews (the management
  // engine's); nullptr: a processor of the server's own.
  pipeline::Processor* processor = nullptr;
  // Previews that may run at once; more are refused with 503.
  int preview_slots = kPreviewSlots;
};

// The paths (and everything below them) that need a login session.
bool AdminOnlyPath(std::string_view path);

class Server {
 public:
  // Sets the administrator hash on first start (from the password, with
  // its rules), loads the session lifetime, the API keys and the MCP
  // switch. Every failure ends the start.
  static base::Result<std::unique_ptr<Server>> New(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Completes the management instance with its cluster manager. REQUIRES:
  // before the first call of Handler.
  void SetCluster(Cluster* cluster, bool require_worker_mtls);

  // The complete handler of the admin listener, built on the first call.
  http::Handler Handler();
  // Sets how the admin listener reads bodies: streamed, and taken only
  // once a route's protection chain has passed; login and the workers'
  // requests are read first, login's within kMaxAuthBodyBytes, and a login
  // its address may not make yet is refused before its body is invited.
  void ConfigureListener(http::ListenerOptions& opts);

  // Whether the MCP endpoint answers.
  bool McpEnabled() const QV_EXCLUDES(mcp_mu_);

 private:
  explicit Server(Options options);

  void BuildRoutes();
  // The security headers, then the outer routes.
  void ServeAdmin(http::Request& r, http::Response& w) const;
  // The protection chain in front of the /api/v1 routes.
  void Protect(http::Request& r, http::Response& w);
  // The audit wrapper around the /api/v1 routes.
  void Audited(http::Request& r, http::Response& w);
  std::string AuditObjectName(const std::string& resource,
                              const std::string& id);

  // The MCP endpoint: the switch, Origin and API key checks, then the
  // protocol (mcp_route.cc).
  void ServeMcp(http::Request& r, http::Response& w) QV_EXCLUDES(mcp_mu_);

  // Routes of this part.
  void Health(http::Request& r, http::Response& w);
  void AuditRecords(http::Request& r, http::Response& w);
  void GetWorkspace(http::Request& r, http::Response& w);
  void PutWorkspace(http::Request& r, http::Response& w);
  void GetSecurity(http::Request& r, http::Response& w);
  void PutSecurity(http::Request& r, http::Response& w);
  void GetMcp(http::Request& r, http::Response& w) QV_EXCLUDES(mcp_mu_);
  void PutMcp(http::Request& r, http::Response& w) QV_EXCLUDES(mcp_mu_);

  // Flows, destinations and the pipeline preview (flows.cc,
  // destinations.cc).
  void ListFlows(http::Request& r, http::Response& w);
  void GetFlow(http::Request& r, http::Response& w);
  void SaveFlow(http::Request& r, http::Response& w);
  void PublishFlow(http::Request& r, http::Response& w)
      QV_EXCLUDES(publish_mu_);
  void StartFlow(http::Request& r, http::Response& w);
  void StopFlow(http::Request& r, http::Response& w);
  void DeleteFlow(http::Request& r, http::Response& w);
  void ListDestinations(http::Request& r, http::Response& w);
  void GetDestination(http::Request& r, http::Response& w);
  void SaveDestination(http::Request& r, http::Response& w);
  void DeleteDestination(http::Request& r, http::Response& w);
  void Preview(http::Request& r, http::Response& w);

  // The run view and the cluster's routes (cluster_routes.cc).
  void Observe(http::Request& r, http::Response& w);
  void FlowDeployment(http::Request& r, http::Response& w);
  void ClusterStatus(http::Request& r, http::Response& w);
  void ClusterFailures(http::Request& r, http::Response& w);
  void FailureCommand(http::Request& r, http::Response& w,
                      std::string_view kind);
  void Diagnose(http::Request& r, http::Response& w);
  void GetIngress(http::Request& r, http::Response& w);
  void PutIngress(http::Request& r, http::Response& w);
  void ListWorkers(http::Request& r, http::Response& w);
  void GetWorker(http::Request& r, http::Response& w);
  void NewJoinToken(http::Request& r, http::Response& w);
  void EditWorker(http::Request& r, http::Response& w);
  void DrainWorker(http::Request& r, http::Response& w);
  void ResumeWorker(http::Request& r, http::Response& w);
  void RemoveWorker(http::Request& r, http::Response& w);

  int64_t NowMs() const;

  Options options_;
  store::Configuration& store_;
  store::AuditLog& audit_;
  const base::Clock& clock_;
  const base::Logger& log_;
  std::unique_ptr<Auth> auth_;
  std::unique_ptr<ApiKeys> keys_;
  Cluster* cluster_ = nullptr;
  // Options::processor, or own_processor_.
  std::unique_ptr<pipeline::Processor> own_processor_;
  pipeline::Processor* processor_ = nullptr;
  // The single publish slot: publishes wait for each other. It guards no
  // member; it orders whole publishes against each other.
  base::Mutex publish_mu_;
  // Previews running now; taken without waiting.
  base::Slots previews_;
  // Diagnostics relayed now; taken without waiting.
  base::Slots diagnosing_{kDiagnosticSlots};
  bool require_worker_mtls_ = false;

  mutable base::WriterPreferringMutex mcp_mu_;
  bool mcp_enabled_ QV_GUARDED_BY(mcp_mu_) = false;

  // Built once by Handler; read-only afterwards.
  std::once_flag built_;
  std::unique_ptr<ListenerMetrics> metrics_;
  std::unique_ptr<Mcp> mcp_;
  http::Handler serve_outer_;
  http::Router outer_;
  http::Router api_;
};

}  // namespace quorvane::server
