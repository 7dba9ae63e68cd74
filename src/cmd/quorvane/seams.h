#pragma once

// Where the entry meets the worker runtime (the `Worker`, its node client
// and the manager's node endpoints) and the management server's later
// parts (the ingest handler, the preview engine). Each is one small
// function so that those parts slot in here and nothing else of the entry
// changes.
//
// Until the worker runtime is built into the process, the local worker
// runs the delivery engine over the worker store (queued items keep being
// delivered, nothing new is admitted), its ingest listener answers only
// /healthz, and the worker role refuses to start.
//
// Thread-safety: the functions run on the entry's thread at start-up;
// WorkerRuntime::Run runs on the worker task, IngestHandler's handler on
// the ingest listener's threads.

#include <memory>
#include <string>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/cmd/quorvane/options.h"
#include "src/server/http/message.h"

namespace quorvane::base {
class Logger;
}  // namespace quorvane::base
namespace quorvane::cluster {
class Manager;
}  // namespace quorvane::cluster
namespace quorvane::engine {
class Engine;
}  // namespace quorvane::engine
namespace quorvane::server {
class Server;
}  // namespace quorvane::server
namespace quorvane::store {
class Store;
}  // namespace quorvane::store

namespace quorvane::cmd::quorvane {

// The data path of a process that runs a worker.
class WorkerRuntime {
 public:
  virtual ~WorkerRuntime() = default;
  // The worker's control loop with its sync function; returns once `ctx`
  // has ended and the worker has stopped everything it started.
  virtual void Run(const base::Context& ctx) = 0;
  // The handler of the ingest listener over this worker.
  virtual server::http::Handler IngestHandler() = 0;
};

// The server's local worker over the worker store: its identity loaded,
// registered with the manager under `name` and saved, then the worker
// created under `ctx`; its sync is the in-process call of the manager.
base::Result<std::unique_ptr<WorkerRuntime>> NewLocalWorker(
    const base::Context& ctx, cluster::Manager& manager, store::Store& store,
    const std::string& name, const base::Logger& log);

// A worker process's worker over its store: the node client from the
// options, the identity loaded or, without a credential, joined with the
// token file and saved, then the worker created under `ctx`.
base::Result<std::unique_ptr<WorkerRuntime>> NewRemoteWorker(
    const base::Context& ctx, store::Store& store, const Options& options,
    const base::Logger& log);

// Hands the management server the engine whose pipeline processor vets
// published scripts and runs previews.
void UsePreviewEngine(server::Server& server, engine::Engine& engine);

// Serves the node control endpoints under "/node/" of the management
// listener.
void ServeNodeRequest(cluster::Manager& manager, server::http::Request& r,
                      server::http::Response& w, bool require_client_cert);

}  // namespace quorvane::cmd::quorvane
