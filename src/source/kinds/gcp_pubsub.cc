#include "src/source/kinds/gcp_pubsub.h"

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/cloud/platform.h"
#include "src/gcp/auth.h"
#include "src/gcp/client.h"
#include "src/kind/config.h"
#include "src/kind/probe.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/platform.h"

namespace quorvane::source::kinds {
namespace {

constexpr base::ErrorSentinel ErrGcpChain{"GCP 环境凭证不可用"};

// Messages asked for in one pull: what may be held ahead of the store.
constexpr int kMaxOutstanding = 100;
// A refused message waits this long before the next is tried, so that a
// full store is not met with a stream of redeliveries.
constexpr std::chrono::seconds kRefusalPause{1};

base::Result<gcp::PubsubClient> Client(const Adapter& a,
                                       const model::ConfigMap& config) {
  if (a.platform == nullptr) return ErrGcpChain;
  const Platform& p = *a.platform;
  gcp::ClientConfig c;
  c.base_url = p.cloud.pubsub_url;
  const std::string emulator = p.Getenv("PUBSUB_EMULATOR_HOST");
  if (!emulator.empty()) {
    // The emulator speaks plain HTTP and takes no credentials.
    c.base_url = "http://" + emulator + "/";
    c.token = gcp::FixedToken("");
    return gcp::PubsubClient(std::move(c));
  }
  if (!p.cloud.gcp_credentials) return ErrGcpChain;
  QV_ASSIGN_OR_RETURN(
      std::string text,
      p.cloud.gcp_credentials(TextValue(config, "credentials_json")));
  QV_ASSIGN_OR_RETURN(gcp::Credentials creds, gcp::ParseCredentials(text));
  c.token = gcp::NewTokenSource(std::move(creds),
                                std::string(gcp::kScopePubsub));
  return gcp::PubsubClient(std::move(c));
}

}  // namespace

base::Error GcpPubsubPrepare(const base::Context& ctx,
                             const model::ConfigMap& config,
                             const Platform& platform) {
  // The emulator needs no credentials.
  if (!platform.Getenv("PUBSUB_EMULATOR_HOST").empty()) return base::Error();
  if (!platform.cloud.gcp ||
      !platform.cloud.gcp(ctx, TextValue(config, "credentials_json")).ok()) {
    return ErrGcpChain;
  }
  return base::Error();
}

namespace {

base::Error Receive(Adapter& a, const base::Context& ctx) {
  const model::ConfigMap& config = a.flow.source.config;
  QV_ASSIGN_OR_RETURN(gcp::PubsubClient client, Client(a, config));
  const std::string project(TextValue(config, "project"));
  const std::string subscription(TextValue(config, "subscription"));
  const base::Clock& clock =
      a.clock != nullptr ? *a.clock : base::SystemClock();
  bool ready = false;
  while (!ctx.Done()) {
    base::Result<std::vector<gcp::ReceivedMessage>> pulled =
        client.Pull(ctx, project, subscription, kMaxOutstanding);
    if (ctx.Done()) return base::Error();
    if (!pulled.ok()) return pulled.error();
    if (!ready && a.ready) a.ready();
    ready = true;
    std::vector<std::string> stored;
    for (gcp::ReceivedMessage& m : pulled.value()) {
      std::map<std::string, std::string> tags;
      for (auto& [k, v] : m.attributes) tags["pubsub_" + k] = std::move(v);
      tags["pubsub_message_id"] = m.id;
      const base::Error err = a.Raw(ctx, std::move(m.data), std::move(tags));
      if (err.ok()) {
        stored.push_back(std::move(m.ack_id));
        continue;
      }
      if (ctx.Done()) break;
      // Durable ones are acknowledged before the pause, so that their
      // lease does not run out while it lasts.
      QV_RETURN_IF_ERROR(
          client.Acknowledge(ctx, project, subscription, stored));
      stored.clear();
      const std::vector<std::string> refused = {m.ack_id};
      QV_RETURN_IF_ERROR(
          client.ModifyAckDeadline(ctx, project, subscription, refused, 0));
      if (a.refused) a.refused();
      if (!clock.Sleep(ctx, kRefusalPause).ok()) break;
    }
    if (ctx.Done()) return base::Error();
    QV_RETURN_IF_ERROR(client.Acknowledge(ctx, project, subscription, stored));
  }
  return base::Error();
}

}  // namespace

base::Error GcpPubsubRun(Adapter& a, const base::Context& ctx) {
  const base::Error err = Receive(a, ctx);
  // A call cut short by the end of the run is no failure: what it did not
  // finish comes back by redelivery.
  if (ctx.Done()) return base::Error();
  return err;
}

void GcpPubsubProbe(const kind::ProbeCall& call) {
  // The probe hook has no source platform to ask; the process keeps the
  // worker's default credentials.
  const cloud::Platform chains = cloud::GetPlatform();
  base::Error err = [&]() -> base::Error {
    std::string text(kind::String(call.config, "credentials_json"));
    if (text.empty()) {
      if (!chains.gcp) return ErrGcpChain;
      QV_ASSIGN_OR_RETURN(text, chains.gcp());
    }
    QV_ASSIGN_OR_RETURN(gcp::Credentials creds, gcp::ParseCredentials(text));
    gcp::ClientConfig c;
    c.base_url = chains.pubsub_url;
    // A source reaches its upstream directly.
    c.http = std::make_shared<transport::HttpClient>(
        transport::HttpClientOptions{.proxy_from_environment = false});
    c.token = gcp::NewTokenSource(std::move(creds),
                                  std::string(gcp::kScopePubsub), {.http = c.http});
    return gcp::PubsubClient(std::move(c))
        .GetSubscription(call.ctx, kind::String(call.config, "project"),
                         kind::String(call.config, "subscription"));
  }();
  kind::ServiceOutcome(call.checks, err);
}

}  // namespace quorvane::source::kinds
