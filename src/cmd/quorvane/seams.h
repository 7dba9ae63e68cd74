#pragma once

// Where the entry meets the worker runtime (the `Worker` and its node
// client) and the management server's parts
// that depend on the role (the ingest listener's handler, the preview
// engine). Each is one small function so that the entry's order of
// creation stays in one place.
//
// The local worker registers with the manager in-process and syncs by a
// direct call of it; a worker process joins its manager once with the
// token file and then syncs through the node client. Either way the ingest
// listener's handler is `server::Ingest` over that worker and its store.
//
// Thread-safety: the functions run on the entry's thread at start-up;
// WorkerRuntime::Run runs on the worker task, IngestHandler's handler on
// the ingest listener's threads.

#include <chrono>
#include <memory>
#include <string>

#include "src/base/context.h"
#include "src/base/result.h"
#include "src/cmd/quorvane/options.h"
#include "src/http/message.h"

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
struct Options;
}  // namespace quorvane::server
namespace quorvane::http {
struct ListenerOptions;
}  // namespace quorvane::http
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
  // Returns once Run's first sync has ended, or after `limit`.
  virtual void WaitFirstSync(std::chrono::nanoseconds limit) = 0;
  // The handler of the ingest listener over this worker; valid while the
  // runtime lives.
  virtual http::Handler IngestHandler() = 0;
  // Sets what that handler needs of its listener.
  virtual void ConfigureListener(http::ListenerOptions& options) = 0;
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

// Gives the management server, before it is created, the engine whose
// pipeline processor vets published scripts and runs previews. The engine
// must outlive the server.
void UsePreviewEngine(server::Options& options, engine::Engine& engine);

}  // namespace quorvane::cmd::quorvane
