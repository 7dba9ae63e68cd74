#include "src/server/ingest.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "src/base/io.h"
#include "src/http/router.h"
#include "src/server/body.h"
#include "src/server/password.h"
#include "src/server/product_metrics.h"
#include "src/source/adapter.h"
#include "src/source/emit.h"
#include "src/source/kind.h"
#include "src/source/push.h"
#include "src/source/registry.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::server {
namespace {

using base::Error;

constexpr std::string_view kBusy = "接入繁忙，请重试";
constexpr std::string_view kNotAdmitted = "Worker 未接受该数据流的新输入";
constexpr std::string_view kBadToken = "接入凭证无效";
constexpr std::string_view kFennickOnly =
    "标准 Point 上报入口仅支持 Fennick Source";
constexpr std::string_view kSyncing = "Worker 配置同步中，请重试";
constexpr std::string_view kWritePrefix = "v1/write/";

// A refusal the sender should retry after `retry_after` seconds.
void Retry(http::Response& w, std::string_view message,
           std::string_view retry_after) {
  w.headers().Set("Retry-After", std::string(retry_after));
  http::WriteError(w, message, 503);
}

std::string_view StripPrefix(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) == prefix) s.remove_prefix(prefix.size());
  return s;
}

// The token a request presents, and whether it came from the query.
std::string PresentedToken(const http::Request& r, bool* from_query) {
  *from_query = false;
  std::string_view auth = r.headers.Get("Authorization");
  auth = StripPrefix(auth, "Bearer ");
  for (const source::Kind* kind : source::Kinds()) {
    if (!kind->token_scheme.empty())
      auth = StripPrefix(auth, kind->token_scheme);
  }
  if (!auth.empty()) return std::string(auth);
  for (const source::Kind* kind : source::Kinds()) {
    if (kind->token_header.empty()) continue;
    std::string_view v = r.headers.Get(kind->token_header);
    if (!v.empty()) return std::string(v);
  }
  if (r.PathValue("path").substr(0, kWritePrefix.size()) == kWritePrefix) {
    *from_query = true;
    return r.QueryValue("token");
  }
  return "";
}

// The body as the decoders read it: the listener's stream, or a body it
// read whole; never more than kIngestBodyBytes. Each byte read raises what
// the request may hold of decoded data (`charge`).
class RequestBody final : public base::Reader {
 public:
  RequestBody(const http::Request& r, base::ByteCharge& charge)
      : whole_(r.body), charge_(charge) {
    base::Reader* src = &whole_;
    if (r.body_stream != nullptr) src = r.body_stream.get();
    if (r.body_too_large) src = &too_large_;
    limited_.emplace(*src, kIngestBodyBytes, TooLarge());
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    base::Result<size_t> got = limited_->Read(buf, n);
    if (got.ok()) {
      sent_ += *got;
      charge_.set_ceiling(
          std::max(kDecodedBytesFloor, sent_ * kDecodedBytesPerSentByte));
    }
    return got;
  }

 private:
  static Error TooLarge() { return Error::New("http: request body too large"); }
  struct Refuse final : base::Reader {
    base::Result<size_t> Read(char*, size_t) override { return TooLarge(); }
  };
  base::StringReader whole_;
  base::ByteCharge& charge_;
  size_t sent_ = 0;
  Refuse too_large_;
  std::optional<base::LimitedReader> limited_;
};

}  // namespace

void ConfigureIngestListener(http::ListenerOptions& opts) {
  opts.stream_body = true;
  opts.max_body_bytes = kIngestBodyBytes;
}

size_t DefaultDecodeBudget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return kMinDecodeBudget;
  const size_t quarter =
      static_cast<size_t>(pages) / 4 * static_cast<size_t>(page);
  return std::clamp(quarter, kMinDecodeBudget, kMaxDecodeBudget);
}

Ingest::Ingest(IngestOptions options)
    : opts_(std::move(options)),
      decode_budget_(opts_.decode_budget_bytes != 0 ? opts_.decode_budget_bytes
                                                    : DefaultDecodeBudget()),
      log_throttle_(std::chrono::seconds(30), opts_.clock) {
  if (opts_.config != nullptr) {
    ProductSource product = ProductSourceOf(*opts_.config);
    product.local_node = opts_.metrics_node;
    if (opts_.clock != nullptr) {
      product.now_ms = [clock = opts_.clock] {
        return base::UnixMillis(clock->WallNow());
      };
    }
    metrics_ = std::make_unique<ListenerMetrics>("ingest", std::move(product));
  }
}

Ingest::~Ingest() = default;

http::Handler Ingest::Handler() {
  auto router = std::make_shared<http::Router>();
  auto serve = [this](http::Request& r, http::Response& w) { Serve(r, w); };
  (void)router->Handle(
      "GET /readyz/ingest", [this](http::Request&, http::Response& w) {
        if (!opts_.worker->Ready() || !opts_.store->Check().ok()) {
          return http::WriteError(w, "not ready", 503);
        }
        WriteJsonReply(w, R"({"status":"ready"})");
      });
  (void)router->Handle("GET /healthz",
                       [this](http::Request&, http::Response& w) {
                         if (!opts_.store->Check().ok()) {
                           return http::WriteError(w, "unhealthy", 503);
                         }
                         WriteJsonReply(w, R"({"status":"ok"})");
                       });
  (void)router->Handle("POST /ingest/{id}", serve);
  for (std::string_view method : {"POST", "PUT"}) {
    (void)router->Handle(
        std::string(method) + " /ingest/{id}/",
        [serve](http::Request& r, http::Response& w) {
          // The rest of the clean path after the flow's segment.
          const std::string prefix =
              "/ingest/" + std::string(r.PathValue("id")) + "/";
          std::string_view path = r.path;
          r.SetPathValue("path", std::string(path.size() >= prefix.size()
                                                 ? path.substr(prefix.size())
                                                 : std::string_view()));
          serve(r, w);
        });
  }
  (void)router->Handle("POST /v1/write/{category}", [serve](http::Request& r,
                                                            http::Response& w) {
    r.SetPathValue("id", r.QueryValue("flow"));
    r.SetPathValue("path", std::string(kWritePrefix) +
                               std::string(r.PathValue("category")));
    serve(r, w);
  });
  if (metrics_ == nullptr) {
    return [router](http::Request& r, http::Response& w) {
      router->Serve(r, w);
    };
  }
  (void)router->Handle("GET /metrics",
                       [this](http::Request& r, http::Response& w) {
                         metrics_->ServeMetrics(r, w);
                       });
  http::Handler inner = [router](http::Request& r, http::Response& w) {
    router->Serve(r, w);
  };
  return [this, inner = std::move(inner)](http::Request& r,
                                          http::Response& w) {
    metrics_->Serve(r, w, inner);
  };
}

void Ingest::Serve(http::Request& r, http::Response& w) {
  base::SlotHold slot(slots_);
  if (!slot.held()) return Retry(w, kBusy, "1");

  IngestWorker& worker = *opts_.worker;
  const std::string id(r.PathValue("id"));
  // An empty identity never names a flow the worker runs.
  if (id.empty() || !worker.Admit(id).ok()) return Retry(w, kNotAdmitted, "1");

  bool query_token = false;
  const std::string token = PresentedToken(r, &query_token);
  base::Result<model::Flow> flow = worker.Flow(id);
  if (!flow.ok()) {
    // The flow passed admission a moment ago: this is the worker's state
    // moving (a lease running out, a plan replacing the flow), not a bad
    // sender, so the sender is asked to come back rather than to drop.
    return Retry(w, flow.error().message(), "1");
  }
  const base::json::Value* want = flow->source.config.is_object()
                                      ? flow->source.config.Find("token")
                                      : nullptr;
  if (want == nullptr || !want->is_string() || want->string_value().empty() ||
      !ConstantTimeEqual(token, want->string_value())) {
    return http::WriteError(w, kBadToken, 401);
  }
  const source::Kind& kind = source::KindOf(flow->source.type);
  if ((!r.PathValue("category").empty() || query_token) &&
      !kind.point_write_path) {
    return http::WriteError(w, kFennickOnly, 400);
  }

  base::Result<IngestWorker::HttpLease> lease =
      worker.BeginHTTP(id, flow->revision);
  if (!lease.ok()) return http::WriteError(w, kSyncing, 503);
  struct LeaseGuard {
    std::function<void()> release;
    ~LeaseGuard() {
      if (release) release();
    }
  } lease_guard{std::move(lease->release)};
  std::pair<base::Context, base::CancelFunc> child = base::WithCancel(r.ctx);
  const base::Context ctx = child.first;
  const base::CancelFunc cancel = child.second;
  struct CancelGuard {
    base::CancelFunc cancel;
    ~CancelGuard() { cancel(); }
  } cancel_guard{cancel};
  // The source may end on another thread at any moment: the request's
  // context ends and the body read stops at once (the stream posts that to
  // its connection).
  std::shared_ptr<http::BodyStream> stream = r.body_stream;
  base::CancelCallback on_end = lease->ctx.OnCancel([cancel, stream] {
    cancel();
    if (stream != nullptr) stream->Interrupt();
  });

  base::ByteCharge charge(&decode_budget_, kDecodedBytesFloor);
  source::Adapter adapter;
  adapter.charge = &charge;
  adapter.flow = *flow;
  adapter.store = opts_.store;
  adapter.clock = opts_.clock;
  adapter.platform =
      opts_.platform != nullptr ? opts_.platform : &empty_platform_;
  bool admission_refused = false;
  bool store_failed = false;
  // The request's batches are stored together, in one journal record.
  const source::EmitStep step(
      opts_.store, *flow,
      [&]() -> Error {
        Error e = worker.Admit(flow->id);
        if (!e.ok()) admission_refused = true;
        return e;
      },
      opts_.clock != nullptr ? *opts_.clock : base::SystemClock(),
      [&](const model::Batch& b) { worker.Accepted(flow->id, b); });
  adapter.emit_all = [&](const base::Context& c,
                         std::vector<model::Batch> batches) -> Error {
    Error err = step.All(c, std::move(batches));
    if (!err.ok()) store_failed = !admission_refused;
    return err;
  };
  adapter.emit = [&](const base::Context& c, model::Batch b) -> Error {
    std::vector<model::Batch> one;
    one.push_back(std::move(b));
    return adapter.emit_all(c, std::move(one));
  };

  RequestBody body(r, charge);
  source::PushRequest push;
  push.ctx = ctx;
  push.path = std::string(r.PathValue("path"));
  push.headers = r.headers.entries();
  push.body = &body;
  source::PushResult result = adapter.HTTP(push);
  on_end.Reset();

  if (!result.error.ok()) {
    const Error& err = result.error;
    if (err.Is(store::ErrQueueFull)) return Retry(w, err.message(), "5");
    const std::string text = "接收失败：" + err.message();
    // More decoded data than this request may ever hold, or more batches
    // than one journal record carries: the same request can never pass.
    if (err.Is(base::ErrOverCeiling) || err.Is(store::ErrEnqueueTooLarge) ||
        err.Is(source::ErrBatchTooLarge)) {
      return http::WriteError(w, text, 413);
    }
    // Other requests hold the decoded-memory budget now.
    if (err.Is(base::ErrBudgetExhausted)) return Retry(w, text, "1");
    // Withdrawn by the worker while the request ran (admission refused at
    // the enqueue, the source stopped): nothing was stored and another try
    // may well land, so this is not the sender's fault either.
    if (admission_refused || lease->ctx.Done()) return Retry(w, text, "1");
    // The store could not take what was decoded (failed, closed, the flow
    // moved under the request): the sender keeps the data and retries.
    if (store_failed) {
      if (auto held = log_throttle_.Admit(id + "\x1f" + err.message())) {
        base::DefaultLogger().Warn(
            "ingest: push not stored",
            {{"flow", id}, {"error", err}, {"suppressed", *held}});
      }
      return Retry(w, text, "5");
    }
    return http::WriteError(w, text, 400);
  }
  if (!kind.bare_reply_type.empty() &&
      r.headers.Get("Content-Type").find("json") == std::string_view::npos) {
    w.headers().Set("Content-Type", std::string(kind.bare_reply_type));
    w.WriteHeader(200);
    return;
  }
  if (result.reply.has_value()) return WriteJsonReply(w, *result.reply);
  w.WriteHeader(204);
}

}  // namespace quorvane::server
