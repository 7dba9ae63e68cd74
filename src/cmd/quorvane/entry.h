#pragma once

// The process entry: the objects of the chosen role created in a fixed
// order, the worker loop and the listeners started, and everything stopped
// and closed again on a signal or a listener failure.
//
// Server role: the manager store in "<data dir>/manager"; with the local
// worker, the worker store in the data directory itself, seeded once into
// the manager store; the cluster manager; the management server; the local
// worker; an engine over the manager store for the server's script checks
// and previews; the management listener and, with a worker, the ingest
// listener. Worker role: the store, the worker (joined to its manager on
// first start) and the ingest listener.
//
// Ownership: Run owns every object it creates and every thread it starts
// (the signal thread, the worker task, one waiter per listener); all are
// joined before it returns. The process context is the one cancellation
// root: a signal, a listener failure or the caller's `stop` cancels it,
// and the worker loop, its engine and its sources derive from it. The
// worker task is always stopped and joined before the stores it runs over
// are closed, also when a start-up step after its start fails.
//
// Thread-safety: Run is called once per process (it takes the signals).

#include <chrono>
#include <string>

#include "src/base/context.h"
#include "src/base/error.h"
#include "src/base/result.h"
#include "src/cluster/types.h"
#include "src/cmd/quorvane/options.h"

namespace quorvane::base {
class Logger;
}  // namespace quorvane::base
namespace quorvane::cluster {
class Manager;
}  // namespace quorvane::cluster
namespace quorvane::store {
class Configuration;
}  // namespace quorvane::store

namespace quorvane::cmd::quorvane {

// Start-up refusals.
inline constexpr base::ErrorSentinel ErrRole{"role 必须是 server 或 worker"};
inline constexpr base::ErrorSentinel ErrTlsPair{"HTTPS 证书和私钥必须一起配置"};
inline constexpr base::ErrorSentinel ErrMtlsNeedsHttps{
    "mTLS 需要管理服务 HTTPS"};
inline constexpr base::ErrorSentinel ErrNoClientCa{
    "worker-client-ca 无有效证书"};

// How long the listeners get, together, to finish their requests at
// shutdown.
inline constexpr std::chrono::seconds kShutdownGrace{15};

// How long start-up waits for the worker's first sync before it opens the
// ingest listener anyway: a node sync's own deadline and some room.
inline constexpr std::chrono::seconds kFirstSyncWait{5};

// What the process brings besides its options.
struct Environment {
  // QUORVANE_ADMIN_PASSWORD; the manager store uses it only while it holds
  // no administrator hash.
  std::string admin_password{};
  // nullptr: the process logger.
  const base::Logger* logger = nullptr;
  // Ends the process as a signal does when cancelled.
  base::Context stop{};
  // Whether SIGINT and SIGTERM stop the process (see signals.h).
  bool signals = true;
  // Whether the host's default cloud credential chains (the AWS and Azure
  // ones of the destinations, the AWS one of the sources' checks) are on.
  // Tests turn them off, so that nothing of theirs leaves loopback.
  bool cloud_credentials = true;
  // The root of the Pub/Sub service; empty: the service's own. The kind
  // has no endpoint setting: only tests point it at a fake.
  std::string pubsub_url{};
};

// Runs the process until it is stopped. Errors: the role is neither
// "server" nor "worker", a start-up step failed, or a listener failed.
base::Error Run(const Options& options, const Environment& env);

// The one-time import of an earlier single-node data directory: when the
// manager store has neither a "cluster" setting nor any flow, copies the
// worker store's administrator hash, its destinations and its flows with
// their published versions into it.
base::Error SeedManager(store::Configuration& manager,
                        store::Configuration& worker);

// The local worker's sync: the manager's Sync, called in-process, unless
// `ctx` has already ended.
base::Result<cluster::Plan> LocalSync(cluster::Manager& manager,
                                      const base::Context& ctx,
                                      const cluster::Identity& identity,
                                      cluster::Report report);

}  // namespace quorvane::cmd::quorvane
