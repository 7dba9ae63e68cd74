#include "src/cmd/quorvane/entry.h"

#include <sys/resource.h>

#include <stdlib.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "src/aws/credentials.h"
#include "src/azure/blob.h"
#include "src/base/channel.h"
#include "src/base/env.h"
#include "src/base/log.h"
#include "src/cloud/platform.h"
#include "src/cluster/manager.h"
#include "src/cmd/quorvane/seams.h"
#include "src/cmd/quorvane/signals.h"
#include "src/engine/engine.h"
#include "src/gcp/auth.h"
#include "src/http/listener.h"
#include "src/server/server.h"
#include "src/store/errors.h"
#include "src/store/store.h"
#include "src/transport/tls.h"

namespace quorvane::cmd::quorvane {
namespace {

using http::Listener;

// The worker loop's task. Destroying it cancels the process context and
// joins the loop, so that nothing it runs over is closed under it.
class WorkerTask {
 public:
  explicit WorkerTask(base::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~WorkerTask() {
    if (thread_.joinable()) {
      cancel_();
      thread_.join();
    }
  }
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;

  void Start(WorkerRuntime& worker, const base::Context& ctx) {
    thread_ = std::thread([&worker, ctx] { worker.Run(ctx); });
  }
  // Returns once the loop has returned; at once when none was started.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  const base::CancelFunc cancel_;
  std::thread thread_;
};

// Where the listeners report how they ended: room for one result per
// listener, so that no listener's waiter ever blocks.
struct ListenerResults {
  base::BoundedQueue<base::Error> errors{2};
  base::WakeSignal wake;

  void Report(base::Error err) {
    errors.Push(std::move(err));
    wake.Notify();
  }
};

// A started listener and the waiter that reports its end.
class ListenerTask {
 public:
  ListenerTask(std::unique_ptr<Listener> listener, ListenerResults& results)
      : listener_(std::move(listener)) {
    waiter_ =
        std::thread([this, &results] { results.Report(listener_->Wait()); });
  }
  ~ListenerTask() {
    listener_->Shutdown(std::chrono::nanoseconds(0));
    waiter_.join();
  }
  ListenerTask(const ListenerTask&) = delete;
  ListenerTask& operator=(const ListenerTask&) = delete;

  void Shutdown(std::chrono::nanoseconds grace) { listener_->Shutdown(grace); }

 private:
  std::unique_ptr<Listener> listener_;
  std::thread waiter_;
};

// Raises the soft descriptor limit to the hard one (a start-up step: the
// usual soft limit of 1,024 is soon reached by a busy listener and the
// store's files together) and returns the limit then in force.
uint64_t RaiseDescriptorLimit(const base::Logger& log) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    const rlim_t before = lim.rlim_cur;
    lim.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
      lim.rlim_cur = before;
      log.Warn("cannot raise the open file limit",
               {{"limit", static_cast<uint64_t>(before)}});
    }
  }
  return lim.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20
                                       : static_cast<uint64_t>(lim.rlim_cur);
}

// Connections each listener keeps open at most: the setting, else a
// quarter of the descriptors, so that both listeners together leave half
// of them to the stores, the senders and the process.
size_t ConnectionCap(const Options& o, uint64_t descriptors) {
  if (o.max_connections > 0) return static_cast<size_t>(o.max_connections);
  return static_cast<size_t>(std::max<uint64_t>(descriptors / 4, 16));
}

http::ListenerOptions ListenOn(std::string address, http::Handler handler) {
  http::ListenerOptions o;
  o.address = std::move(address);
  o.handler = std::move(handler);
  o.read_header_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(60);
  o.write_timeout = std::chrono::seconds(60);
  return o;
}

// The management listener's TLS from the options; none without a
// certificate.
base::Result<std::optional<http::TlsOptions>> AdminTls(const Options& o) {
  if (o.admin_tls_cert.empty() != o.admin_tls_key.empty()) {
    return ErrTlsPair;
  }
  std::optional<http::TlsOptions> tls;
  if (!o.admin_tls_cert.empty()) {
    tls = http::TlsOptions{o.admin_tls_cert, o.admin_tls_key};
  }
  if (o.worker_client_ca.empty()) return tls;
  if (!tls) return ErrMtlsNeedsHttps;
  QV_ASSIGN_OR_RETURN(std::string pem,
                      base::Env::Default()->ReadFile(o.worker_client_ca));
  if (transport::PemCertificateCount(pem) == 0) {
    return ErrNoClientCa;
  }
  tls->client_ca_file = o.worker_client_ca;
  return tls;
}

}  // namespace

base::Error SeedManager(store::Configuration& manager,
                        store::Configuration& worker) {
  base::Result<std::string> cluster_state = manager.Setting(cluster::kStateKey);
  if (cluster_state.ok()) return {};
  if (!cluster_state.error().Is(store::ErrNotFound)) {
    return cluster_state.error();
  }
  QV_ASSIGN_OR_RETURN(std::vector<model::Flow> existing, manager.Flows());
  if (!existing.empty()) return {};

  if (base::Result<std::string> hash = worker.Setting("admin_hash");
      hash.ok()) {
    QV_RETURN_IF_ERROR(manager.SetSetting("admin_hash", *hash));
  }
  QV_ASSIGN_OR_RETURN(std::vector<model::Destination> destinations,
                      worker.Destinations());
  for (const model::Destination& d : destinations) {
    QV_RETURN_IF_ERROR(manager.SaveDestination(d));
  }
  QV_ASSIGN_OR_RETURN(std::vector<model::Flow> flows, worker.Flows());
  for (const model::Flow& f : flows) {
    if (f.revision > 0) {
      QV_ASSIGN_OR_RETURN(model::Version version, worker.Version(f.revision));
      QV_RETURN_IF_ERROR(manager.Install(f.revision, version, f.enabled));
    }
    QV_RETURN_IF_ERROR(manager.SaveDraft(f));
  }
  return {};
}

base::Result<cluster::Plan> LocalSync(cluster::Manager& manager,
                                      const base::Context& ctx,
                                      const cluster::Identity& identity,
                                      cluster::Report report) {
  if (ctx.Done()) return ctx.Err();
  return manager.Sync(identity, std::move(report));
}

base::Error Run(const Options& o, const Environment& env) {
  const base::Logger& log =
      env.logger != nullptr ? *env.logger : base::DefaultLogger();
  if (o.role != "server" && o.role != "worker") {
    return ErrRole;
  }
  const bool server_role = o.role == "server";
  cloud::Platform chains;
  if (env.cloud_credentials) {
    auto getenv = [](const std::string& name) {
      const char* v = ::getenv(name.c_str());
      return std::string(v != nullptr ? v : "");
    };
    chains.aws = aws::DefaultChain(getenv);
    chains.azure = [getenv](std::shared_ptr<transport::HttpClient> http) {
      return azure::DefaultCredential(getenv, std::move(http));
    };
    chains.gcp = gcp::DefaultChain(getenv);
  }
  chains.pubsub_url = env.pubsub_url;
  cloud::SetPlatform(std::move(chains));
  const size_t connection_cap = ConnectionCap(o, RaiseDescriptorLimit(log));

  // Declared in the order of opening, so that leaving this function at any
  // point releases everything in the reverse order: the listeners, the
  // worker task (cancelled and joined), the worker, the server's objects
  // (the management server before its preview engine),
  // the worker store, the manager store and last the signal handling.
  base::Context ctx;
  base::CancelFunc cancel;
  std::tie(ctx, cancel) = base::WithCancel(env.stop);
  std::unique_ptr<StopSignals> signals;
  if (env.signals) {
    QV_ASSIGN_OR_RETURN(signals, StopSignals::Start(cancel));
  }

  std::unique_ptr<store::Store> manager_store;
  std::unique_ptr<store::Store> worker_store;
  std::unique_ptr<cluster::Manager> manager;
  std::unique_ptr<server::ManagerCluster> manager_view;
  std::unique_ptr<engine::StoreQueue> preview_queue;
  std::unique_ptr<engine::Engine> preview_engine;
  std::unique_ptr<server::Server> admin;
  std::unique_ptr<WorkerRuntime> worker;

  if (server_role) {
    QV_ASSIGN_OR_RETURN(
        manager_store,
        store::Store::Open(o.data_dir + "/manager", o.queue_bytes));
    if (o.local_worker) {
      QV_ASSIGN_OR_RETURN(worker_store,
                          store::Store::Open(o.data_dir, o.queue_bytes));
      QV_RETURN_IF_ERROR(SeedManager(*manager_store, *worker_store));
    }
    QV_ASSIGN_OR_RETURN(manager, cluster::NewManager(manager_store.get()));
    // The management server's engine only vets scripts and runs previews:
    // its loop never runs, so it is made first and outlives the server.
    preview_queue = std::make_unique<engine::StoreQueue>(manager_store.get());
    engine::Options engine_options;
    engine_options.logger = &log;
    preview_engine =
        std::make_unique<engine::Engine>(preview_queue.get(), engine_options);
    server::Options server_options;
    server_options.store = manager_store.get();
    server_options.audit = manager_store.get();
    server_options.admin_password = env.admin_password;
    server_options.logger = &log;
    UsePreviewEngine(server_options, *preview_engine);
    QV_ASSIGN_OR_RETURN(admin, server::Server::New(std::move(server_options)));
    manager_view = std::make_unique<server::ManagerCluster>(*manager);
    admin->SetCluster(manager_view.get(), !o.worker_client_ca.empty());
    if (worker_store) {
      QV_ASSIGN_OR_RETURN(worker, NewLocalWorker(ctx, *manager, *worker_store,
                                                 o.worker_name, log));
    }
  } else {
    QV_ASSIGN_OR_RETURN(worker_store,
                        store::Store::Open(o.data_dir, o.queue_bytes));
    QV_ASSIGN_OR_RETURN(worker, NewRemoteWorker(ctx, *worker_store, o, log));
  }

  WorkerTask worker_task(cancel);
  if (worker) worker_task.Start(*worker, ctx);
  // Until the first sync has applied the plan every push would be refused
  // with 503; a restart should take the first push after it is listening.
  // A manager that does not answer in time leaves the old behaviour.
  if (worker) worker->WaitFirstSync(kFirstSyncWait);

  // The listeners, management first. A listener that cannot start reports
  // its error as a running one would, after the start record.
  ListenerResults results;
  http::IoPool io;
  std::vector<std::unique_ptr<ListenerTask>> listeners;
  auto start = [&](http::ListenerOptions options) {
    options.max_connections = connection_cap;
    base::Result<std::unique_ptr<Listener>> l =
        Listener::Start(io, std::move(options));
    if (!l.ok()) {
      results.Report(l.error());
      return;
    }
    listeners.push_back(std::make_unique<ListenerTask>(std::move(*l), results));
  };
  if (server_role) {
    QV_ASSIGN_OR_RETURN(std::optional<http::TlsOptions> tls, AdminTls(o));
    http::ListenerOptions options = ListenOn(o.admin_listen, admin->Handler());
    admin->ConfigureListener(options);
    options.tls = std::move(tls);
    options.logger = &log;
    start(std::move(options));
  }
  if (worker) {
    http::ListenerOptions options =
        ListenOn(o.ingest_listen, worker->IngestHandler());
    worker->ConfigureListener(options);
    options.logger = &log;
    start(std::move(options));
  }

  log.Info("Tarnlet started", {{"role", o.role},
                               {"worker_enabled", worker != nullptr},
                               {"admin", o.admin_listen},
                               {"ingest", o.ingest_listen}});

  std::optional<base::Error> failed;
  {
    base::CancelCallback wake_on_stop =
        ctx.OnCancel([&results] { results.wake.Notify(); });
    for (;;) {
      if (std::optional<base::Error> err = results.errors.TryPop()) {
        failed = std::move(*err);
        break;
      }
      if (ctx.Done()) break;
      results.wake.Wait();
    }
  }
  if (failed) {
    // A second signal now ends the process at once.
    if (signals) signals->Remove();
    cancel();
  }

  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  for (const std::unique_ptr<ListenerTask>& l : listeners) {
    l->Shutdown(std::max(std::chrono::steady_clock::duration::zero(),
                         deadline - std::chrono::steady_clock::now()));
  }
  worker_task.Wait();

  if (failed && !failed->Is(http::ErrServerClosed)) return *failed;
  return {};
}

}  // namespace quorvane::cmd::quorvane
