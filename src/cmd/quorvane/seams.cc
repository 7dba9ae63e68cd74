#include "src/cmd/quorvane/seams.h"

#include <unistd.h>

#include <utility>

#include "src/aws/client.h"
#include "src/base/env.h"
#include "src/base/error.h"
#include "src/base/log.h"
#include "src/base/strings.h"
#include "src/cloud/platform.h"
#include "src/cluster/http.h"
#include "src/cluster/manager.h"
#include "src/cmd/quorvane/entry.h"
#include "src/diagnostic/diagnostic.h"
#include "src/engine/engine.h"
#include "src/gcp/auth.h"
#include "src/http/listener.h"
#include "src/server/ingest.h"
#include "src/server/server.h"
#include "src/source/platform.h"
#include "src/source/poll.h"
#include "src/store/store.h"
#include "src/transport/tls.h"
#include "src/worker/worker.h"

namespace quorvane::cmd::quorvane {
namespace {

// A worker over its store with the ingest listener's handler on top. The
// worker's method shapes differ from what the handler asks for only in the
// lease record and the sampler, which lives in the worker's source manager.
class ClusterWorker final : public WorkerRuntime, public server::IngestWorker {
 public:
  // `client` (null for the local worker) is what `sync` calls through.
  ClusterWorker(const base::Context& ctx, store::Store& store,
                cluster::Identity identity, const std::string& name,
                const base::Logger& log, cluster::SyncFunc sync,
                std::unique_ptr<cluster::Client> client)
      : client_(std::move(client)),
        sync_(std::move(sync)),
        platform_(NodePlatform()),
        worker_(ctx, &store, std::move(identity), name,
                WorkerOptionsFor(log, &platform_)),
        ingest_(server::IngestOptions{
            .worker = this,
            .store = &store,
            .config = &store,
            .metrics_node = [this] { return worker_.MetricsNode(); }}) {}

  void Run(const base::Context& ctx) override { worker_.Run(ctx, sync_); }
  void WaitFirstSync(std::chrono::nanoseconds limit) override {
    worker_.WaitFirstCycle(limit);
  }

  http::Handler IngestHandler() override { return ingest_.Handler(); }

  void ConfigureListener(http::ListenerOptions& options) override {
    server::ConfigureIngestListener(options);
  }

  bool Ready() override { return worker_.Ready(); }

  base::Error Admit(std::string_view flow_id) override {
    return worker_.Admit(flow_id);
  }

  base::Result<model::Flow> Flow(std::string_view flow_id) override {
    return worker_.Flow(flow_id);
  }

  base::Result<HttpLease> BeginHTTP(std::string_view flow_id,
                                    int64_t version) override {
    QV_ASSIGN_OR_RETURN(worker::HttpInput input,
                        worker_.BeginHTTP(flow_id, version));
    return HttpLease{std::move(input.ctx), std::move(input.release)};
  }

  void Accepted(std::string_view flow_id, const model::Batch& batch) override {
    worker_.Sources().Accepted(flow_id, batch);
  }

 private:
  static worker::WorkerOptions WorkerOptionsFor(
      const base::Logger& log, const source::Platform* platform) {
    worker::WorkerOptions options;
    options.engine.logger = &log;
    options.platform = platform;
    options.diagnose = [platform](const base::Context& ctx,
                                  const base::json::Value& request,
                                  const worker::SampleFunc& sample) {
      // A request that does not read is run empty: its report says the
      // request is invalid.
      diagnostic::Request req;
      if (!diagnostic::ReadJson(request, &req, /*strict=*/false).ok()) {
        req = diagnostic::Request();
      }
      return diagnostic::ToValue(
          diagnostic::Run(ctx, sample, req, {.platform = platform}));
    };
    return options;
  }

  // What the sources take from this node: their TLS files are proved by
  // the transport layer's loader, the one their listeners build with.
  static source::Platform NodePlatform() {
    source::Platform platform;
    platform.load_tls = [](const model::ConfigMap& config, bool server) {
      return transport::TLS(config, server).error();
    };
    platform.http_client = &source::NewPollClient;
    platform.readers.fetch = &source::Fetch;
    platform.readers.fetch_body = &source::FetchBody;
    platform.readers.json_path = &source::JsonPath;
    platform.readers.poll_db = &source::PollDB;
    // The sources' pre-start checks find the same AWS chain the
    // destinations use (Run sets it, or leaves it off).
    if (aws::CredentialSource chain = cloud::GetPlatform().aws) {
      platform.cloud.aws = [chain](const base::Context& ctx,
                                   std::string_view) {
        return chain(ctx).error();
      };
      platform.cloud.aws_credentials = chain;
    }
    // Google credentials as the Pub/Sub source signs in with them: its own
    // text, else the default file (when Run turned the chain on).
    platform.cloud.gcp_credentials =
        [chain = cloud::GetPlatform().gcp](
            std::string_view credentials_json) -> base::Result<std::string> {
      if (!credentials_json.empty()) return std::string(credentials_json);
      if (!chain) {
        return base::Error::New("no default Google credentials on this worker");
      }
      return chain();
    };
    platform.cloud.gcp = [read = platform.cloud.gcp_credentials](
                             const base::Context&,
                             std::string_view credentials_json) {
      base::Result<std::string> text = read(credentials_json);
      if (!text.ok()) return text.error();
      return gcp::ParseCredentials(text.value()).error();
    };
    platform.cloud.pubsub_url = cloud::GetPlatform().pubsub_url;
    return platform;
  }

  const std::unique_ptr<cluster::Client> client_;
  const cluster::SyncFunc sync_;
  const source::Platform platform_;
  worker::Worker worker_;
  server::Ingest ingest_;
};

// The machine's host name, empty when it cannot be read: a join goes ahead
// without one.
std::string HostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
  return std::string(buf);
}

}  // namespace

base::Result<std::unique_ptr<WorkerRuntime>> NewLocalWorker(
    const base::Context& ctx, cluster::Manager& manager, store::Store& store,
    const std::string& name, const base::Logger& log) {
  QV_ASSIGN_OR_RETURN(cluster::Identity stored, worker::LoadIdentity(&store));
  QV_ASSIGN_OR_RETURN(cluster::Identity identity,
                      manager.Local(stored.id, name));
  QV_RETURN_IF_ERROR(worker::SaveIdentity(&store, identity));
  cluster::SyncFunc sync = [&manager](const base::Context& c,
                                      const cluster::Identity& id,
                                      const cluster::Report& report) {
    return LocalSync(manager, c, id, report);
  };
  return std::unique_ptr<WorkerRuntime>(new ClusterWorker(
      ctx, store, std::move(identity), name, log, std::move(sync), nullptr));
}

base::Result<std::unique_ptr<WorkerRuntime>> NewRemoteWorker(
    const base::Context& ctx, store::Store& store, const Options& options,
    const base::Logger& log) {
  QV_ASSIGN_OR_RETURN(
      std::unique_ptr<cluster::Client> client,
      cluster::NewClient(options.manager_url, options.manager_ca,
                         options.manager_client_cert,
                         options.manager_client_key));
  QV_ASSIGN_OR_RETURN(cluster::Identity identity, worker::LoadIdentity(&store));
  if (identity.credential.empty()) {
    base::Result<std::string> token =
        base::Env::Default()->ReadFile(options.join_token_file);
    if (!token.ok()) {
      return base::Error::Wrap("读取首次加入凭证：" + token.error().message(),
                               token.error());
    }
    cluster::Join join;
    join.id = identity.id;
    join.name = options.worker_name;
    join.token = std::string(base::TrimSpace(*token));
    join.hostname = HostName();
    QV_ASSIGN_OR_RETURN(identity, client->Join(ctx, join));
    QV_RETURN_IF_ERROR(worker::SaveIdentity(&store, identity));
  }
  cluster::SyncFunc sync = client->SyncFunction();
  return std::unique_ptr<WorkerRuntime>(
      new ClusterWorker(ctx, store, std::move(identity), options.worker_name,
                        log, std::move(sync), std::move(client)));
}

void UsePreviewEngine(server::Options& options, engine::Engine& engine) {
  options.processor = &engine.Pipeline();
}

}  // namespace quorvane::cmd::quorvane
