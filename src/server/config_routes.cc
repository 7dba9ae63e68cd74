// The routes that edit what workers run: flow drafts, their publication,
// starting and stopping, deletion, destinations, and the script preview.
// They work on the manager store only; workers learn of every change at
// their next sync.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json/record.h"
#include "src/base/json_writer.h"
#include "src/base/strings.h"
#include "src/base/utf8.h"
#include "src/destination/validate.h"
#include "src/model/json.h"
#include "src/pipeline/category.h"
#include "src/pipeline/decode.h"
#include "src/pipeline/processor.h"
#include "src/point/json.h"
#include "src/server/audit.h"
#include "src/server/body.h"
#include "src/server/redact.h"
#include "src/server/server.h"
#include "src/source/config.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::server {

namespace {

// The limit counts bytes, not characters: 22 characters of three bytes each make 66 bytes and are
// refused, though 21 of them pass.
constexpr size_t kMaxFlowIdBytes = 64;
// 1 << 30 is 1073741824 bytes, or 1 GiB. SaveFlow stores it for a draft that sends 0 or leaves the
// field at 0.
constexpr int64_t kDefaultQueueBytes = int64_t{1} << 30;
constexpr size_t kMaxPreviewPoints = 100;
constexpr std::string_view kPreviewMeasurement = "preview";

constexpr std::string_view kBadFlowId = "数据流 ID 无效";
constexpr std::string_view kNoDefaultDestination =
    "至少选择一个默认 Destination";
// SaveDestination checks the token before the settings, so a request with both masked after a
// change of kind gets this text and not the next one.
constexpr std::string_view kKindChangedToken =
    "切换 Destination 类型后须重新填写凭证";
constexpr std::string_view kKindChangedConfig =
    "切换 Destination 类型后须重新填写配置";
constexpr std::string_view kSourceKindChanged =
    "切换数据源类型后须重新填写凭证";
constexpr std::string_view kEndpointChanged = "更改连接地址后须重新填写凭证";
constexpr std::string_view kTooManyPreviewPoints = "预览最多 100 条记录";
constexpr std::string_view kPreviewBusy = "预览请求过多，请稍后重试";

// What a preview request carries.
struct PreviewRequest {
  std::string category;
  std::string script;
  std::string format;
  std::string sample;
};
constexpr auto kPreviewRequestJson = base::json::Record<PreviewRequest>(
    "previewRequest", "server.previewRequest", base::json::Case::kFold,
    base::json::Field("category", &PreviewRequest::category),
    base::json::Field("script", &PreviewRequest::script),
    base::json::Field("format", &PreviewRequest::format),
    base::json::Field("sample", &PreviewRequest::sample));
// The pointer argument serves only to pick the overload for PreviewRequest; its value is not used.
constexpr const auto& JsonRecordOf(const PreviewRequest*) {
  return kPreviewRequestJson;
}

// 1 to 64 bytes without white space, "/" or backslash: the ID becomes a
// path segment and a key of every worker's store.
bool ValidFlowId(std::string_view id) {
  // An empty ID has to be refused here, since the loop below would accept it without looking at
  // anything.
  if (id.empty() || id.size() > kMaxFlowIdBytes) return false;
  while (!id.empty()) {
    // Decoding whole code points lets IsSpace see white space beyond ASCII, such as U+3000, which
    // a check byte by byte would miss. The loop ends because each step takes the decoded width off
    // the front.
    const base::DecodedRune r = base::DecodeRune(id);
    id.remove_prefix(r.width);
    if (base::IsSpace(r.rune) || r.rune == '/' || r.rune == '\\') return false;
  }
  return true;
}

// Reads a flow or destination strictly, so an unknown key is refused at the top level and inside
// nested records too. On false the callers return without writing anything, so the error reply has
// to be in place by then.
template <typename T>
bool ReadModelBody(const http::Request& r, http::Response& w, T* out) {
  return ReadBodyWith(r, w, out, [](const base::json::Value& v, T* o) {
    return model::ReadJsonStrict(v, o);
  });
}

// Answers with one record, or a list of them, in the model's JSON form.
template <typename T>
void WriteModel(http::Response& w, const T& v) {
  // The text is completed before the response is touched, so a marshalling failure can still be
  // answered as an error.
  base::Result<std::string> text = model::MarshalJson(v);
  if (!text.ok()) {
    Fail(w, text.error());
    return;
  }
  WriteJsonReply(w, *text);
}
// The mask runs on each element just before it is written. The list passed in still holds the
// secrets, so a caller must hand over a mask that hides them. An empty list gives an empty array,
// not null.
template <typename T, typename Mask>
void WriteModelList(http::Response& w, const std::vector<T>& list, Mask mask) {
  base::JsonWriter jw;
  jw.BeginArray();
  for (const T& v : list) model::WriteJson(jw, mask(v));
  jw.EndArray();
  base::Result<std::string> text = jw.Finish();
  if (!text.ok()) {
    Fail(w, text.error());
    return;
  }
  WriteJsonReply(w, *text);
}

}  // namespace

void Server::ListFlows(http::Request&, http::Response& w) {
  base::Result<std::vector<model::Flow>> flows = store_.Flows();
  if (!flows.ok()) return Fail(w, flows.error());
  WriteModelList(w, *flows, [](const model::Flow& f) { return Redact(f); });
}

// The record read from the store carries its secrets in clear; Redact has to stand between it and
// the reply.
void Server::GetFlow(http::Request& r, http::Response& w) {
  base::Result<model::Flow> flow = store_.Flow(r.PathValue("id"));
  if (!flow.ok()) return Fail(w, flow.error());
  WriteModel(w, Redact(std::move(*flow)));
}

// Saves a draft without touching what is published. The steps depend on their order: the path sets
// the ID, masked secrets are put back, the default queue size is filled in, and only then are the
// numbers checked and the draft stored.
void Server::SaveFlow(http::Request& r, http::Response& w) {
  model::Flow flow;
  if (!ReadModelBody(r, w, &flow)) return;
  // The path decides the ID and overwrites whatever the body carried, so a body cannot write to
  // another flow than the one addressed.
  flow.id = std::string(r.PathValue("id"));
  if (!ValidFlowId(flow.id)) return http::WriteError(w, kBadFlowId, 400);
  if (HasMasked(flow.source.config)) {
    // A masked value stands for the stored one; without a stored draft it
    // is saved as sent.
    if (base::Result<model::Flow> stored = store_.Flow(flow.id); stored.ok()) {
      // The stored secrets were given for the stored kind and upstream
      // only; they never go anywhere else.
      if (stored->source.type != flow.source.type) {
        return http::WriteError(w, kSourceKindChanged, 400);
      }
      // Restoring comes before the endpoint comparison because an address may be masked itself.
      // Compared as sent, eight asterisks would differ from the stored address and a form returned
      // unchanged would be refused.
      RestoreMasked(flow.source.config, stored->source.config);
      if (!SameEndpoint(flow.source.config, stored->source.config)) {
        return http::WriteError(w, kEndpointChanged, 400);
      }
    }
  }
  // This has to precede the range check, which refuses queues under 1 MiB: a 0 is already
  // 1073741824 when it gets there.
  if (flow.queue_bytes == 0) flow.queue_bytes = kDefaultQueueBytes;
  // A draft may lack what publishing needs, but a number out of its range
  // is refused now rather than at the publish that follows.
  if (base::Error err = source::ValidateNumbers(flow); !err.ok()) {
    return http::WriteError(w, err.message(), 400);
  }
  // The store also compares the revision sent with the draft, so a draft loaded before a newer
  // publish is refused here as a conflict.
  if (base::Error err = store_.SaveDraft(flow); !err.ok()) return Fail(w, err);
  // The audit entry takes the ID and name before the next line moves the flow away.
  AuditObject(r, flow.id, flow.name);
  WriteModel(w, Redact(std::move(flow)));
}

// Publishes the stored draft, not a body from the request. The lock is held from the read of the
// draft to the store's publish, so two requests run one after the other and get successive
// revisions, such as 1 and 2. Every check comes before Publish, so a refusal leaves the revision
// and the enabled flag as they were.
void Server::PublishFlow(http::Request& r, http::Response& w) {
  base::MutexLock slot(&publish_mu_);
  base::Result<model::Flow> draft = store_.Flow(r.PathValue("id"));
  if (!draft.ok()) return Fail(w, draft.error());
  model::Flow& flow = *draft;
  if (cluster_ != nullptr) {
    if (base::Error err = cluster_->ValidateLocation(flow); !err.ok()) {
      return Fail(w, err);
    }
  }
  if (base::Error err = source::ValidateConfig(flow); !err.ok()) {
    return http::WriteError(w, err.message(), 400);
  }
  if (flow.pipelines) {
    for (const auto& script : *flow.pipelines) {
      // The compiled script is dropped; compiling serves as the check. An unknown category is
      // refused here as well, while a blank script passes.
      base::Result<std::shared_ptr<const pipeline::Script>> compiled =
          processor_->Compile(script.first, script.second);
      if (!compiled.ok()) {
        return http::WriteError(w, compiled.error().message(), 400);
      }
    }
  }
  // Empty IDs do not count as outputs: a list of two empty strings is refused even when the single
  // destination field beside it is filled.
  const std::vector<std::string> outputs = flow.Outputs();
  if (outputs.empty()) return http::WriteError(w, kNoDefaultDestination, 400);
  if (base::Error err = model::Validate(flow.routing); !err.ok()) {
    return http::WriteError(w, err.message(), 400);
  }
  // The version is assembled only to ask it for its target IDs, so that each destination it names
  // is known to exist and to have a valid configuration.
  model::Version version;
  version.flow = flow;
  for (const std::string& id : version.TargetIDs()) {
    base::Result<model::Destination> d = store_.Destination(id);
    if (!d.ok()) return Fail(w, d.error());
    if (base::Error err = destination::ValidateConfig(*d); !err.ok()) {
      return http::WriteError(w, err.message(), 400);
    }
  }
  // front() is valid because an empty list was refused above. The first default destination goes
  // to the store as the main one.
  base::Result<model::Destination> main = store_.Destination(outputs.front());
  if (!main.ok()) return Fail(w, main.error());
  base::Result<int64_t> id = store_.Publish(flow, *main);
  if (!id.ok()) return Fail(w, id.error());
  // The reply is brought up to date in memory instead of reading the flow again.
  flow.revision = *id;
  flow.enabled = true;
  WriteModel(w, Redact(std::move(flow)));
}

void Server::StartFlow(http::Request& r, http::Response& w) {
  base::Result<model::Flow> draft = store_.Flow(r.PathValue("id"));
  if (!draft.ok()) return Fail(w, draft.error());
  // A flow never published has nothing to run.
  if (draft->revision == 0) return Fail(w, store::ErrNotFound);
  // The location is checked on the published version, which is what will run. The draft may have
  // been edited since, and its worker list does not count here.
  base::Result<model::Version> version = store_.Version(draft->revision);
  if (!version.ok()) return Fail(w, version.error());
  if (cluster_ != nullptr) {
    if (base::Error err = cluster_->ValidateLocation(version->flow);
        !err.ok()) {
      return Fail(w, err);
    }
  }
  if (base::Error err = store_.Enable(draft->id, true); !err.ok()) {
    return Fail(w, err);
  }
  WriteOk(w);
}

// No lookup comes first, and stopping an unknown ID is answered as a success without creating a
// flow.
void Server::StopFlow(http::Request& r, http::Response& w) {
  if (base::Error err = store_.Enable(r.PathValue("id"), false); !err.ok()) {
    return Fail(w, err);
  }
  WriteOk(w);
}

void Server::DeleteFlow(http::Request& r, http::Response& w) {
  const std::string_view id = r.PathValue("id");
  if (cluster_ != nullptr) {
    // With a cluster, its manager decides whether the flow may go: it has to be stopped and the
    // workers must have confirmed that. Without one, the flow merely has to exist.
    if (base::Error err = cluster_->CanDelete(id); !err.ok()) {
      return Fail(w, err);
    }
  } else if (base::Result<model::Flow> flow = store_.Flow(id); !flow.ok()) {
    return Fail(w, flow.error());
  }
  if (base::Error err = store_.DeleteFlow(id); !err.ok()) return Fail(w, err);
  WriteOk(w);
}

void Server::ListDestinations(http::Request&, http::Response& w) {
  base::Result<std::vector<model::Destination>> list = store_.Destinations();
  if (!list.ok()) return Fail(w, list.error());
  WriteModelList(w, *list, [](const model::Destination& d) {
    return RedactDestination(d);
  });
}

void Server::GetDestination(http::Request& r, http::Response& w) {
  base::Result<model::Destination> d = store_.Destination(r.PathValue("id"));
  if (!d.ok()) return Fail(w, d.error());
  WriteModel(w, RedactDestination(std::move(*d)));
}

void Server::SaveDestination(http::Request& r, http::Response& w) {
  model::Destination d;
  if (!ReadModelBody(r, w, &d)) return;
  d.id = std::string(r.PathValue("id"));
  base::Result<model::Destination> stored = store_.Destination(d.id);
  // Not found is the normal case of a new destination and goes on; other store errors end the
  // request.
  if (!stored.ok() && !stored.error().Is(store::ErrNotFound)) {
    return Fail(w, stored.error());
  }
  // A destination that does not exist yet has no secret to put back.
  const bool same_kind = stored.ok() && stored->Kind() == d.Kind();
  bool restored = false;
  if (d.token == kMasked) {
    if (!same_kind) return http::WriteError(w, kKindChangedToken, 400);
    d.token = stored->token;
    restored = true;
  }
  if (HasMasked(d.config)) {
    if (!same_kind) return http::WriteError(w, kKindChangedConfig, 400);
    RestoreMasked(d.config, stored->config);
    restored = true;
  }
  // The stored secrets were given for the stored upstream only.
  if (restored &&
      (d.url != stored->url || !SameEndpoint(d.config, stored->config))) {
    return http::WriteError(w, kEndpointChanged, 400);
  }
  // Unlike a flow draft, a destination must be complete when it is saved.
  if (base::Error err = destination::ValidateConfig(d); !err.ok()) {
    return http::WriteError(w, err.message(), 400);
  }
  if (base::Error err = store_.SaveDestination(d); !err.ok()) {
    return Fail(w, err);
  }
  AuditObject(r, d.id, d.name);
  WriteModel(w, RedactDestination(std::move(d)));
}

void Server::DeleteDestination(http::Request& r, http::Response& w) {
  // The store refuses to delete a destination that a flow still refers to, even a stopped one.
  if (base::Error err = store_.DeleteDestination(r.PathValue("id"));
      !err.ok()) {
    return Fail(w, err);
  }
  WriteOk(w);
}

void Server::Preview(http::Request& r, http::Response& w) {
  // The slot is taken before the body is read and given back when the function returns, on the
  // error paths as well.
  base::SlotHold slot(previews_);
  if (!slot.held()) {
    w.headers().Set("Retry-After", "1");
    return http::WriteError(w, kPreviewBusy, 503);
  }
  PreviewRequest req;
  if (!ReadBody(r, w, &req)) return;
  if (req.category.empty())
    req.category = std::string(pipeline::kDefaultCategory);
  if (base::Result<point::Category> c = pipeline::Category(req.category);
      !c.ok()) {
    return http::WriteError(w, c.error().message(), 400);
  }
  model::Batch batch;
  batch.format = std::move(req.format);
  batch.data = std::move(req.sample);
  // The batch is stamped with the server's clock, as if the sample had just arrived.
  batch.received_at = base::UnixNanos(clock_.WallNow());
  base::Result<std::vector<point::Point>> points =
      pipeline::Decode(kPreviewMeasurement, batch, clock_);
  if (!points.ok()) return http::WriteError(w, points.error().message(), 400);
  // The limit applies to decoded points, not to bytes or lines: 100 pass and 101 are refused.
  if (points->size() > kMaxPreviewPoints) {
    return http::WriteError(w, kTooManyPreviewPoints, 400);
  }
  // The reply grows in this writer and reaches the response only at the end, so an error halfway
  // can still replace it.
  base::JsonWriter jw;
  jw.BeginObject();
  // The script changes the points in place: they are written first.
  jw.Key("before");
  if (points->empty()) {
    jw.Null();
  } else {
    jw.BeginArray();
    for (const point::Point& pt : *points) {
      if (base::Error err = point::WriteJSON(jw, pt); !err.ok()) {
        return http::WriteError(w, err.message(), 400);
      }
    }
    jw.EndArray();
  }
  // The points are moved into the run and must not be read after this line.
  base::Result<std::vector<pipeline::Result>> results =
      processor_->Run(req.category, req.script, std::move(*points));
  if (!results.ok()) return http::WriteError(w, results.error().message(), 400);
  jw.Key("results");
  jw.BeginArray();
  for (const pipeline::Result& res : *results) {
    if (base::Error err = pipeline::WriteJson(jw, res); !err.ok()) {
      return http::WriteError(w, err.message(), 400);
    }
  }
  jw.EndArray();
  jw.EndObject();
  base::Result<std::string> text = jw.Finish();
  if (!text.ok()) return http::WriteError(w, text.error().message(), 400);
  WriteJsonReply(w, base::IndentJson(*text, "  "));
}

}  // namespace quorvane::server
