#include "src/cmd/quorvane/seams.h"

#include "src/base/error.h"
#include "src/base/log.h"
#include "src/engine/engine.h"
#include "src/store/store.h"

namespace quorvane::cmd::quorvane {
namespace {

// The local worker as far as this build has one: the delivery engine over
// the worker store.
class EngineOnlyWorker final : public WorkerRuntime {
 public:
  explicit EngineOnlyWorker(store::Store& store)
      : store_(store), queue_(&store), engine_(&queue_) {}

  void Run(const base::Context& ctx) override { engine_.Run(ctx); }

  server::http::Handler IngestHandler() override {
    return [this](server::http::Request& r, server::http::Response& w) {
      if (r.method == "GET" && r.path == "/healthz") {
        if (!store_.Check().ok()) {
          server::http::WriteError(w, "unhealthy", 503);
          return;
        }
        w.headers().Set("Content-Type", "application/json");
        w.Write("{\"status\":\"ok\"}\n");
        return;
      }
      server::http::WriteError(w, "not ready", 503);
    };
  }

 private:
  store::Store& store_;
  engine::StoreQueue queue_;
  engine::Engine engine_;
};

}  // namespace

base::Result<std::unique_ptr<WorkerRuntime>> NewLocalWorker(
    const base::Context& /*ctx*/, cluster::Manager& /*manager*/,
    store::Store& store, const std::string& /*name*/, const base::Logger& log) {
  log.Warn(
      "the local worker delivers queued items only: this build has no "
      "worker runtime to admit new input");
  return std::unique_ptr<WorkerRuntime>(new EngineOnlyWorker(store));
}

base::Result<std::unique_ptr<WorkerRuntime>> NewRemoteWorker(
    const base::Context& /*ctx*/, store::Store& /*store*/,
    const Options& /*options*/, const base::Logger& /*log*/) {
  return base::Error::New(
      "the worker role needs the worker runtime, which this build does not "
      "have");
}

void UsePreviewEngine(server::Server& /*server*/, engine::Engine& /*engine*/) {
  // The management server takes its engine with the flow management routes.
}

void ServeNodeRequest(cluster::Manager& /*manager*/,
                      server::http::Request& /*r*/, server::http::Response& w,
                      bool /*require_client_cert*/) {
  server::http::WriteError(w, "not implemented", 501);
}

}  // namespace quorvane::cmd::quorvane
