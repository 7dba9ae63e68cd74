// The routes that read or act on the cluster: a flow's run view and
// deployment, the status of every flow, the failure records that live on
// the workers, the public ingest address, and the administration of
// workers. Every answer comes from the manager's state and the workers'
// last reports; a failure record is reached through a command to the
// worker that holds it.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/base/json/record.h"
#include "src/base/json_writer.h"
#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/cluster/json.h"
#include "src/diagnostic/diagnostic.h"
#include "src/model/json.h"
#include "src/server/audit.h"
#include "src/server/body.h"
#include "src/server/redact.h"
#include "src/server/sample_text.h"
#include "src/server/server.h"
#include "src/source/manager.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::server {

namespace {

// GetIngress and PutIngress share this key, so a change to it would leave an address saved under
// the former key unread.
constexpr std::string_view kIngressKey = "ingress-url";
// A failure command waits this long for the worker's answer; the worker
// takes a command at its next sync and answers at the one after.
constexpr std::chrono::seconds kFailureCommandTimeout{12};

constexpr std::string_view kUnpublished = "发布数据流后可查看运行链路";
constexpr std::string_view kNeedWorker = "失败记录操作需要 worker 参数";
constexpr std::string_view kBadIngress =
    "请输入不含凭证或查询参数的 HTTP(S) 接入地址";

// The body of PutIngress. Without a "url" member the text stays empty, which clears the stored
// address.
struct IngressBody {
  std::string url;
};
constexpr auto kIngressBodyJson = base::json::Record<IngressBody>(
    "ingressBody", "server.ingressBody", base::json::Case::kFold,
    base::json::Field("url", &IngressBody::url));
// The pointer is never read: its type alone selects the member table that goes with the record.
constexpr const auto& JsonRecordOf(const IngressBody*) {
  return kIngressBodyJson;
}

// What EditWorker accepts. `assign` is optional, so "not sent" differs from false; a name or label
// map that is not sent is passed on as empty and replaces the old one.
struct WorkerEdit {
  std::string name;
  std::map<std::string, std::string> labels;
  std::optional<bool> assign;
};
constexpr auto kWorkerEditJson = base::json::Record<WorkerEdit>(
    "workerEdit", "server.workerEdit", base::json::Case::kFold,
    base::json::Field("name", &WorkerEdit::name),
    base::json::Field("labels", &WorkerEdit::labels),
    base::json::Field("assign", &WorkerEdit::assign));
constexpr const auto& JsonRecordOf(const WorkerEdit*) {
  return kWorkerEditJson;
}

// The text, or an error, as the reply.
void WriteText(http::Response& w, const base::Result<std::string>& text) {
  // A writer's Finish gives a result, so a document that could not be built is answered as an
  // error before any of it is written.
  if (!text.ok()) return Fail(w, text.error());
  WriteJsonReply(w, *text);
}

// An address users may be shown: http or https with a host, and nothing
// that would carry a secret or break the paths appended to it.
bool AcceptableIngress(std::string_view text) {
  base::Result<base::URL> u = base::ParseURL(text);
  if (!u.ok() || u->host.empty() || u->user.has_value()) return false;
  if (!u->raw_query.empty() || u->force_query || !u->fragment.empty()) {
    return false;
  }
  // A bare "?" or "#" leaves no query or fragment but still ends the path.
  if (text.find_first_of("?#") != std::string_view::npos) return false;
  return u->scheme == "http" || u->scheme == "https";
}

// A published flow as it is shown: with the revision and enabled flag of
// where it runs rather than those it was published with.
model::Flow Shown(model::Flow flow, int64_t revision, bool enabled) {
  flow.revision = revision;
  flow.enabled = enabled;
  return flow;
}

}  // namespace

// Builds the run view from three sources: the draft tells which revision is published, the stored
// version gives the flow and its destinations as they were published, and the cluster supplies
// counters and deployment. Edits to the draft made after publishing therefore do not show. With a
// `worker` parameter, the version and enabled flag follow that worker's last report.
void Server::Observe(http::Request& r, http::Response& w) {
  base::Result<model::Flow> draft = store_.Flow(r.PathValue("id"));
  if (!draft.ok()) return Fail(w, draft.error());
  // Revision 0 means the flow was never published, so there is no version to look up.
  if (draft->revision == 0) return http::WriteError(w, kUnpublished, 400);
  base::Result<model::Version> version = store_.Version(draft->revision);
  if (!version.ok()) return Fail(w, version.error());
  int64_t revision = draft->revision;
  bool enabled = draft->enabled;

  const std::string worker = r.QueryValue("worker");
  if (!worker.empty()) {
    // An unknown worker matches nothing here and is not refused yet; the Stats call below gets the
    // same id and returns the error.
    for (const cluster::Node& n : cluster_->Nodes()) {
      if (n.id != worker) continue;
      // The worker may still run an older version: show what it runs.
      if (auto it = n.report.installed.find(draft->id);
          it != n.report.installed.end() && it->second > 0) {
        version = store_.Version(it->second);
        if (!version.ok()) return Fail(w, version.error());
        revision = it->second;
      }
      // Being listed in `active` is what counts, not the value: an entry of 0 still shows the flow
      // as enabled.
      enabled = n.report.active.count(draft->id) > 0;
      break;
    }
  }
  model::Flow shown = Shown(version->flow, revision, enabled);

  std::vector<model::Destination> destinations;
  // The destinations come from the version in view, so a worker on an older version is shown that
  // version's targets, in that version's order. Each is redacted before it enters the list.
  for (const std::string& id : version->TargetIDs()) {
    base::Result<model::Destination> d = version->Target(id);
    if (!d.ok()) return Fail(w, d.error());
    destinations.push_back(RedactDestination(std::move(*d)));
  }
  base::Result<cluster::FlowStats> stats = cluster_->Stats(draft->id, worker);
  if (!stats.ok()) return Fail(w, stats.error());
  // This has to be computed before `shown` is moved into the reply below.
  const cluster::Deployment deployment = cluster_->Deployment(shown);

  base::JsonWriter jw;
  jw.BeginObject();
  jw.Key("flow");
  model::WriteJson(jw, Redact(std::move(shown)));
  jw.Key("destinations");
  jw.BeginArray();
  for (const model::Destination& d : destinations) model::WriteJson(jw, d);
  jw.EndArray();
  jw.Key("targets");
  jw.BeginArray();
  for (const model::DestinationStats& t : stats->targets) {
    model::WriteJson(jw, t);
  }
  jw.EndArray();
  jw.Key("stats");
  model::WriteJson(jw, stats->stats);
  jw.Key("source");
  source::WriteJson(jw, stats->source);
  jw.IntMember("sample_at", stats->sample_at);
  jw.Key("deployment");
  cluster::WriteJson(jw, deployment);
  jw.EndObject();
  WriteText(w, jw.Finish());
}

void Server::FlowDeployment(http::Request& r, http::Response& w) {
  base::Result<model::Flow> draft = store_.Flow(r.PathValue("id"));
  if (!draft.ok()) return Fail(w, draft.error());
  model::Flow flow = std::move(*draft);
  // An unpublished flow is passed on as its draft with revision 0. For a published one the content
  // comes from the version, while the revision and enabled flag are the draft's; both are read
  // before `flow` is overwritten.
  if (flow.revision > 0) {
    base::Result<model::Version> version = store_.Version(flow.revision);
    if (!version.ok()) return Fail(w, version.error());
    flow = Shown(std::move(version->flow), flow.revision, flow.enabled);
  }
  base::JsonWriter jw;
  cluster::WriteJson(jw, cluster_->Deployment(flow));
  WriteText(w, jw.Finish());
}

void Server::ClusterStatus(http::Request&, http::Response& w) {
  base::Result<cluster::Status> status = cluster_->Status();
  if (!status.ok()) return Fail(w, status.error());
  base::JsonWriter jw;
  cluster::WriteJson(jw, *status);
  WriteText(w, jw.Finish());
}

// Lists what the workers last reported, without sending them a command. Item ids can repeat
// between workers, as with an item 3 on both w1 and w2, which is why FailureCommand asks for the
// worker too.
void Server::ClusterFailures(http::Request&, http::Response& w) {
  base::JsonWriter jw;
  jw.BeginArray();
  for (const cluster::Node& n : cluster_->Nodes()) {
    for (const model::Item& item : n.report.failures)
      model::WriteJson(jw, item);
  }
  jw.EndArray();
  WriteText(w, jw.Finish());
}

// Sends one command of the given kind for one item to the named worker and waits for its result.
// The replies split by kind: "sample" returns the record itself, and the other kinds just an
// acknowledgement.
void Server::FailureCommand(http::Request& r, http::Response& w,
                            std::string_view kind) {
  base::Result<int64_t> item_id = base::ParseInt(r.PathValue("id"));
  // The id is checked before the worker, so a bad id is reported even when both are wrong. The
  // parser's own message becomes a 400 text.
  if (!item_id.ok()) return Fail(w, item_id.error());
  const std::string worker = r.QueryValue("worker");
  if (worker.empty()) return http::WriteError(w, kNeedWorker, 400);
  cluster::Result result;
  base::Error err;
  {
    // The deadline is tied to the request's own context and to the server's clock. The second half
    // of the pair is called as soon as the command returns, ahead of every return below.
    auto call = base::WithTimeout(r.ctx, kFailureCommandTimeout, clock_);
    err = cluster_->Command(call.first, worker, kind, *item_id, &result);
    call.second();
  }
  if (!err.ok()) return Fail(w, err);
  if (kind != "sample") return WriteOk(w);
  // The worker answers a sample with its one record; without one there is
  // nothing to show.
  if (result.items.empty()) return Fail(w, store::ErrNotFound);
  const model::Item& item = result.items.front();
  base::Result<std::string> record = model::MarshalJson(item);
  if (!record.ok()) return Fail(w, record.error());
  const std::string sample = SampleText(item);
  // The sample is spliced into the finished JSON by reopening its last brace: `{"id":3}` becomes
  // `{"id":3,"sample_text":"..."}`. The comma relies on the record having at least one member. If
  // there is no sample text, the record goes out unchanged.
  if (!sample.empty() && !record->empty() && record->back() == '}') {
    record->pop_back();
    *record += ",\"sample_text\":";
    base::AppendJsonString(&*record, sample);
    *record += '}';
  }
  WriteJsonReply(w, *record);
}

namespace {

constexpr std::chrono::seconds kDiagnosticWait{25};
constexpr std::string_view kDiagnosticsBusy = "诊断繁忙，请稍后重试";
constexpr std::string_view kNoDiagnosticWorker = "没有可用的执行 Worker";
constexpr std::string_view kDiagnosticFailed =
    "Worker 诊断未完成，请检查节点状态或稍后重试";

}  // namespace

// Runs a diagnosis of a source or destination on one worker. The request is decoded and validated,
// a slot is taken, masked secrets are filled in from the store, a worker is chosen, and its report
// is returned as JSON. Secrets must be restored before the request is turned into the value sent
// to the worker.
void Server::Diagnose(http::Request& r, http::Response& w) {
  diagnostic::Request req;
  if (!ReadBodyWith(r, w, &req,
                    [](const base::json::Value& v, diagnostic::Request* out) {
                      return diagnostic::ReadJson(v, out, /*strict=*/true);
                    })) {
    return;
  }
  if (!req.Valid()) {
    return http::WriteError(w, diagnostic::kInvalidRequest, 400);
  }
  // The slot is taken after the body has been read and checked, so a malformed request does not
  // occupy one. It stays in scope until the reply is written.
  base::SlotHold slot(diagnosing_);
  if (!slot.held()) return http::WriteError(w, kDiagnosticsBusy, 429);

  // A lookup that fails leaves the request as sent: masked values stay
  // masked and the report shows what that does.
  if (req.target == diagnostic::kTargetSource && !req.flow_id.empty()) {
    base::Result<model::Flow> flow = store_.Flow(req.flow_id);
    // Saved secrets are filled in only if the type and endpoint still match the saved flow.
    // Without this check, a saved secret could be sent to a different address named in the
    // request.
    if (flow.ok() && flow->source.type == req.source.type &&
        SameEndpoint(req.source.config, flow->source.config)) {
      RestoreMaskedSecrets(req.source.config, flow->source.config);
    }
  }
  if (req.target == diagnostic::kTargetDestination &&
      !req.destination.id.empty()) {
    base::Result<model::Destination> stored =
        store_.Destination(req.destination.id);
    model::Destination& d = req.destination;
    // The url is compared as well as the config's endpoint, since a destination has its address in
    // both places.
    if (stored.ok() && stored->Kind() == d.Kind() && stored->url == d.url &&
        SameEndpoint(d.config, stored->config)) {
      RestoreMaskedSecrets(d.config, stored->config);
      // The token lies outside `config`, so it needs its own restore; a token typed anew is not
      // the mask and is kept.
      if (d.token == kMasked) d.token = stored->token;
    }
  }

  std::string node_id;
  for (const cluster::Node& n : cluster_->Nodes()) {
    // The first worker in list order that is online, healthy and neither removed nor draining is
    // taken; load plays no part. If the request names a worker, no other one stands in for it, and
    // the 409 below also covers a named worker that is unfit.
    if (!n.online || n.removed || n.draining || !n.report.healthy) continue;
    if (!req.worker_id.empty() && n.id != req.worker_id) continue;
    node_id = n.id;
    break;
  }
  if (node_id.empty()) return http::WriteError(w, kNoDiagnosticWorker, 409);

  cluster::Result result;
  base::Error err;
  {
    auto call = base::WithTimeout(r.ctx, kDiagnosticWait, clock_);
    err = cluster_->Diagnose(call.first, node_id, diagnostic::ToValue(req),
                             &result);
    call.second();
  }
  // A result that is not a JSON object counts as a failure too. The caller gets one fixed text
  // with 503, not the underlying error.
  if (!err.ok() || !result.diagnostic.is_object()) {
    return http::WriteError(w, kDiagnosticFailed, 503);
  }
  base::Result<std::string> report = base::json::Marshal(result.diagnostic);
  if (!report.ok()) return http::WriteError(w, kDiagnosticFailed, 503);
  WriteJsonReply(w, *report);
}

void Server::GetIngress(http::Request&, http::Response& w) {
  base::Result<std::string> url = store_.Setting(kIngressKey);
  // An address that was never set is no error: it is answered as an empty url with status 200.
  if (!url.ok() && !url.error().Is(store::ErrNotFound)) {
    return Fail(w, url.error());
  }
  WriteTextMember(w, "url", url.ok() ? *url : std::string());
}

void Server::PutIngress(http::Request& r, http::Response& w) {
  IngressBody body;
  if (!ReadBody(r, w, &body)) return;
  std::string_view url = base::TrimSpace(body.url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  // An empty address skips the check and is stored, which is how the setting is cleared; ` /// `
  // ends up here as well.
  if (!url.empty() && !AcceptableIngress(url)) {
    return http::WriteError(w, kBadIngress, 400);
  }
  if (base::Error err = store_.SetSetting(kIngressKey, url); !err.ok()) {
    return Fail(w, err);
  }
  // The reply carries the cleaned address, which may differ from what was sent.
  WriteTextMember(w, "url", url);
}

void Server::ListWorkers(http::Request&, http::Response& w) {
  base::JsonWriter jw;
  jw.BeginArray();
  for (const cluster::Node& n : cluster_->Nodes()) cluster::WriteJson(jw, n);
  jw.EndArray();
  WriteText(w, jw.Finish());
}

void Server::GetWorker(http::Request& r, http::Response& w) {
  const std::string_view id = r.PathValue("id");
  for (const cluster::Node& n : cluster_->Nodes()) {
    if (n.id != id) continue;
    base::JsonWriter jw;
    cluster::WriteJson(jw, n);
    return WriteText(w, jw.Finish());
  }
  Fail(w, store::ErrNotFound);
}

void Server::NewJoinToken(http::Request&, http::Response& w) {
  base::Result<cluster::IssuedToken> token = cluster_->JoinToken();
  if (!token.ok()) return Fail(w, token.error());
  base::JsonWriter jw;
  jw.BeginObject();
  jw.StringMember("token", token->token);
  // The expiry is in Unix milliseconds.
  jw.IntMember("expires_at", token->until);
  jw.EndObject();
  WriteText(w, jw.Finish());
}

void Server::EditWorker(http::Request& r, http::Response& w) {
  WorkerEdit edit;
  if (!ReadBody(r, w, &edit)) return;
  const std::string_view id = r.PathValue("id");
  if (base::Error err = cluster_->Edit(id, edit.name, edit.labels, edit.assign);
      !err.ok()) {
    return Fail(w, err);
  }
  // This line is reached only after a successful edit, so the audit record gets the new name,
  // which is empty if the body had none.
  AuditObject(r, id, edit.name);
  WriteOk(w);
}

void Server::DrainWorker(http::Request& r, http::Response& w) {
  base::Result<std::string> operation = cluster_->Drain(r.PathValue("id"));
  if (!operation.ok()) return Fail(w, operation.error());
  // The operation id goes into the audit record and the reply alike, so the two can be matched.
  // Without an audit in progress the drain still succeeds.
  if (AuditInProgress* audit = r.Find<AuditInProgress>()) {
    audit->record.operation_id = *operation;
  }
  WriteTextMember(w, "operation_id", *operation);
}

void Server::ResumeWorker(http::Request& r, http::Response& w) {
  if (base::Error err = cluster_->Resume(r.PathValue("id")); !err.ok()) {
    return Fail(w, err);
  }
  WriteOk(w);
}

void Server::RemoveWorker(http::Request& r, http::Response& w) {
  // Only the exact text "true" forces; `force=TRUE` is treated as an ordinary removal.
  const bool force = r.QueryValue("force") == "true";
  if (base::Error err = cluster_->Remove(r.PathValue("id"), force); !err.ok()) {
    return Fail(w, err);
  }
  WriteOk(w);
}

}  // namespace quorvane::server
