/*
 * Serves the management API, the console, MCP, health and metrics from one handler. New prepares
 * the password hash, API keys and settings, then Handler builds the routes once and returns
 * ServeAdmin as the entry point. A request passes through the metrics wrapper to the outer router;
 * paths under /api/ other than login continue through Protect, which authenticates, and Audited,
 * which records named writes, to the inner router. SetCluster must come before the first Handler
 * call, because the routes are chosen from the cluster pointer at that time.
 */
#include "src/server/server.h"

#include <array>
#include <chrono>
#include <utility>

#include "src/base/clock.h"
#include "src/base/json_writer.h"
#include "src/base/log.h"
#include "src/base/strconv.h"
#include "src/base/url.h"
#include "src/cluster/http.h"
#include "src/destination/catalog.h"
#include "src/pipeline/processor.h"
#include "src/server/api_keys.h"
#include "src/server/audit.h"
#include "src/server/auth.h"
#include "src/server/body.h"
#include "src/server/mcp.h"
#include "src/server/product_metrics.h"
#include "src/server/settings.h"
#include "src/source/registry.h"
#include "src/store/audit.h"
#include "src/store/errors.h"
#include "src/store/facets.h"
#include "src/web/console.h"
#include "src/web/openapi.h"

namespace quorvane::server {

namespace {

// AdminOnlyPath covers each of these together with the paths below it. Protect uses it to turn
// away API keys, whatever their permission, so a route that needs an administrator's session
// belongs here.
constexpr std::array<std::string_view, 6> kAdminOnlyPaths = {
    "/api/v1/api-keys",          "/api/v1/settings/password",
    "/api/v1/settings/security", "/api/v1/settings/mcp",
    "/api/v1/session",           "/api/v1/logout",
};

// Whatever is not GET or HEAD counts as a write, so an unusual method meets the stricter checks in
// Protect.
bool IsRead(const http::Request& r) {
  return r.method == "GET" || r.method == "HEAD";
}

// Routes whose handlers other parts of the service bring.
void NotYet(http::Request&, http::Response& w) {
  http::WriteError(w, "not implemented", 501);
}

// The kind catalogues, from which the console builds its forms.
void DestinationTypes(http::Request&, http::Response& w) {
  WriteJsonReply(w, destination::CatalogJSON());
}

void SourceTypes(http::Request&, http::Response& w) {
  base::JsonWriter jw;
  jw.BeginArray();
  for (const source::Descriptor& d : source::Registry()) {
    source::WriteJson(jw, d);
  }
  jw.EndArray();
  WriteJsonReply(w, jw.str());
}

// The web console's files come with the console; until then every path is
// unknown to it.
}  // namespace

bool AdminOnlyPath(std::string_view path) {
  for (std::string_view p : kAdminOnlyPaths) {
    if (path == p) return true;
    // The character after the prefix must be a slash: "/api/v1/api-keys/7" matches
    // "/api/v1/api-keys", while "/api/v1/api-keys-old" does not. The size test comes first so that
    // the index stays in range.
    if (path.size() > p.size() && path.substr(0, p.size()) == p &&
        path[p.size()] == '/') {
      return true;
    }
  }
  return false;
}

// Dereferences the store and the audit store without a check, so New rejects null ones before it
// gets here. The initializers read options_ and not `options`, which has already been moved from.
Server::Server(Options options)
    : options_(std::move(options)),
      store_(*options_.store),
      audit_(*options_.audit),
      clock_(options_.clock != nullptr ? *options_.clock : base::SystemClock()),
      log_(options_.logger != nullptr ? *options_.logger
                                      : base::DefaultLogger()),
      previews_(options_.preview_slots) {
  if (!options_.random) options_.random = SecureRandom;
  processor_ = options_.processor;
  if (processor_ == nullptr) {
    pipeline::ProcessorOptions po;
    po.clock = options_.clock;
    // A processor made here is owned by own_processor_. One passed in the options is only pointed
    // to and must outlive the server.
    own_processor_ = std::make_unique<pipeline::Processor>(std::move(po));
    processor_ = own_processor_.get();
  }
}

Server::~Server() = default;

// Builds a ready server or returns an error. The first start, recognized by the absence of a
// stored password hash, takes the administrator password from the options, checks it and stores
// its hash. Later starts use the stored hash and ignore the password in the options.
base::Result<std::unique_ptr<Server>> Server::New(Options options) {
  if (options.store == nullptr || options.audit == nullptr) {
    return base::Error::New("server: no store");
  }
  std::unique_ptr<Server> s(new Server(std::move(options)));
  store::Configuration& st = s->store_;

  std::string hash;
  base::Result<std::string> stored = st.Setting(kAdminHashKey);
  if (stored.ok()) {
    hash = std::move(*stored);
  } else if (stored.error().Is(store::ErrNotFound)) {
    const std::string& password = s->options_.admin_password;
    // The rules are checked before anything is stored, so after a refused password the next start
    // is still a first start.
    if (base::Error rule = CheckPasswordRules(password); !rule.ok()) {
      return store::WrapPrefix("首次启动 QUORVANE_ADMIN_PASSWORD：", rule);
    }
    QV_ASSIGN_OR_RETURN(hash, HashPassword(password));
    QV_RETURN_IF_ERROR(st.SetSetting(kAdminHashKey, hash));
  } else {
    return stored.error();
  }
  // The password is not needed again; keep no copy of it.
  s->options_.admin_password.assign(s->options_.admin_password.size(), '\0');
  // The characters are overwritten before this call because clear alone resets the length and need
  // not touch them.
  s->options_.admin_password.clear();

  QV_ASSIGN_OR_RETURN(int64_t minutes, InitialSessionMinutes(st));
  QV_ASSIGN_OR_RETURN(s->keys_,
                      ApiKeys::Load(st, s->clock_, s->options_.random));
  McpSettings mcp;
  QV_RETURN_IF_ERROR(LoadSetting(st, kMcpSettingsKey, &mcp));
  {
    base::WriterLock l(&s->mcp_mu_);
    s->mcp_enabled_ = mcp.enabled;
  }
  // BuildRoutes takes references to both auth_ and keys_, so they must be set before New hands the
  // server out.
  s->auth_ = std::make_unique<Auth>(std::move(hash), minutes, s->clock_,
                                    s->options_.random);
  return s;
}

// Call this before the first Handler call. BuildRoutes reads the pointer once to choose the
// routes, and a cluster set later would not add them. The pointer is not owned.
void Server::SetCluster(Cluster* cluster, bool require_worker_mtls) {
  cluster_ = cluster;
  require_worker_mtls_ = require_worker_mtls;
}

bool Server::McpEnabled() const {
  base::ReaderLock l(&mcp_mu_);
  return mcp_enabled_;
}

int64_t Server::NowMs() const { return base::UnixMillis(clock_.WallNow()); }

http::Handler Server::Handler() {
  // Handler may be called repeatedly, but a second build would register the same patterns again.
  // The returned function captures `this`, so the server must outlive it.
  std::call_once(built_, [this] { BuildRoutes(); });
  return [this](http::Request& r, http::Response& w) { ServeAdmin(r, w); };
}

// Sets how the listener treats a request before its handler runs: how much body to read early,
// which requests to serve in place and which may be invited to send a body. The callbacks capture
// `this` and read the routes and auth_, so the server must outlive the listener's use of them.
void Server::ConfigureListener(http::ListenerOptions& opts) {
  opts.stream_body = true;
  opts.read_body_first = [](const http::Request& r) -> size_t {
    // Login and a worker's join are open to anyone and carry their
    // credential in a small body, read without holding a handler thread.
    // Every other body (a sync's too) waits for its route's checks.
    if (r.path == "/api/v1/login") return kMaxAuthBodyBytes;
    if (r.path == cluster::kJoinPath) return cluster::kMaxJoinRequestBytes;
    return 0;
  };
  // The console's files come from memory and never block: they skip the
  // trip to a handler thread.
  opts.serve_inline = [this](const http::Request& r) {
    // The pattern "/" is the catch-all, found when no more specific route fits. A path such as
    // /api/v1/flows finds "/api/" and goes to a handler thread.
    return outer_.Find(r.method, r.path).pattern == "/";
  };
  // A login its address may not make yet is answered before its body is
  // invited.
  opts.may_continue = [this](const http::Request& r) {
    // Paths other than login pass at once. For login the key joins a prefix and the client
    // address, so attempts are judged per address.
    return r.path != "/api/v1/login" || auth_->AttemptDue("login:" + ClientIP(r));
  };
}

// Fills two routers: outer_ for what is reachable without the protection chain, and api_ for what
// Protect and Audited lead to. It also creates mcp_ and metrics_, which request handling needs,
// and so must finish before the first request. Handler sees to that.
void Server::BuildRoutes() {
  auto route = [](http::Router& router, std::string_view pattern,
                  http::Handler h) {
    // The table is fixed; a bad pattern is a programming error.
    base::Error err = router.Handle(pattern, std::move(h));
    if (!err.ok()) {
      base::DefaultLogger().Error("server: bad route", {{"error", err}});
      std::abort();
    }
  };
  // Turns a member function into a handler bound to this server, so that the tables below can name
  // methods directly.
  auto bind = [this](void (Server::*fn)(http::Request&, http::Response&)) {
    return
        [this, fn](http::Request& r, http::Response& w) { (this->*fn)(r, w); };
  };
  // Handlers capture these references, so the objects behind auth_ and keys_ must not be replaced
  // once the routes exist.
  Auth& auth = *auth_;
  ApiKeys& keys = *keys_;

  // Outer routes.
  if (cluster_ != nullptr) {
    // Registered on the outer router, so worker requests do not go through Protect. The handler
    // passes the current mTLS requirement to the cluster, which serves the request.
    route(outer_, "/node/", [this](http::Request& r, http::Response& w) {
      cluster_->ServeNode(r, w, require_worker_mtls_);
    });
  }
  // Login stays outside the chain because Protect demands a session or key that a caller logging
  // in does not have yet. This pattern is more specific than "/api/" below and wins for that path.
  route(outer_, "POST /api/v1/login",
        [&auth](http::Request& r, http::Response& w) { auth.Login(r, w); });
  route(outer_, "/api/", bind(&Server::Protect));
  base::Result<std::unique_ptr<Mcp>> mcp =
      Mcp::Build(web::OpenApiDefinition(), cluster_ != nullptr);
  if (!mcp.ok()) {
    // The definition is part of the program: only a broken build gets here.
    base::DefaultLogger().Error("server: MCP tools", {{"error", mcp.error()}});
    std::abort();
  }
  mcp_ = std::move(*mcp);
  route(outer_, "/mcp", bind(&Server::ServeMcp));
  route(outer_, "GET /healthz", bind(&Server::Health));
  route(outer_, "GET /readyz", [](http::Request&, http::Response& w) {
    WriteJsonReply(w, R"({"status":"ready"})");
  });
  ProductSource product = ProductSourceOf(store_);
  // Evaluated when the metrics source asks, and not here, so the node list is current. Without a
  // cluster it is empty.
  product.nodes = [this] {
    return cluster_ != nullptr ? cluster_->Nodes()
                               : std::vector<cluster::Node>();
  };
  product.now_ms = [this] { return NowMs(); };
  metrics_ = std::make_unique<ListenerMetrics>("admin", std::move(product));
  // Kept as a member so that ServeAdmin can pass the same function to the metrics wrapper for each
  // request.
  serve_outer_ = [this](http::Request& r, http::Response& w) {
    outer_.Serve(r, w);
  };
  route(outer_, "GET /metrics", [this](http::Request& r, http::Response& w) {
    metrics_->ServeMetrics(r, w);
  });
  route(outer_, "/", web::ServeConsole);

  // /api/v1, behind the protection chain.
  auto failure = [this](std::string_view kind) {
    return [this, kind](http::Request& r, http::Response& w) {
      FailureCommand(r, w, kind);
    };
  };
  // Without a cluster these patterns are not registered at all, unlike those wrapped in
  // with_cluster below, which exist and answer 501.
  if (cluster_ != nullptr) {
    route(api_, "GET /api/v1/settings/ingress", bind(&Server::GetIngress));
    route(api_, "PUT /api/v1/settings/ingress", bind(&Server::PutIngress));
    route(api_, "GET /api/v1/failures/{id}/sample", failure("sample"));
    route(api_, "GET /api/v1/workers", bind(&Server::ListWorkers));
    route(api_, "GET /api/v1/workers/{id}", bind(&Server::GetWorker));
    route(api_, "POST /api/v1/workers/join-tokens",
          bind(&Server::NewJoinToken));
    route(api_, "PATCH /api/v1/workers/{id}", bind(&Server::EditWorker));
    route(api_, "POST /api/v1/workers/{id}/drain", bind(&Server::DrainWorker));
    route(api_, "POST /api/v1/workers/{id}/resume",
          bind(&Server::ResumeWorker));
    route(api_, "DELETE /api/v1/workers/{id}", bind(&Server::RemoveWorker));
    route(api_, "GET /api/v1/flows/{id}/deployment",
          bind(&Server::FlowDeployment));
  }
  route(api_, "GET /api/v1/session",
        [&auth](http::Request& r, http::Response& w) { auth.Current(r, w); });
  route(api_, "POST /api/v1/logout",
        [&auth](http::Request& r, http::Response& w) { auth.Logout(r, w); });
  route(api_, "PUT /api/v1/settings/password",
        [this, &auth](http::Request& r, http::Response& w) {
          auth.ChangePassword(r, w, store_);
        });
  route(api_, "GET /api/v1/settings/mcp", bind(&Server::GetMcp));
  route(api_, "PUT /api/v1/settings/mcp", bind(&Server::PutMcp));
  route(api_, "GET /api/v1/settings/workspace", bind(&Server::GetWorkspace));
  route(api_, "PUT /api/v1/settings/workspace", bind(&Server::PutWorkspace));
  route(api_, "GET /api/v1/settings/security", bind(&Server::GetSecurity));
  route(api_, "PUT /api/v1/settings/security", bind(&Server::PutSecurity));
  route(api_, "GET /api/v1/api-keys",
        [&keys](http::Request& r, http::Response& w) { keys.List(r, w); });
  route(api_, "POST /api/v1/api-keys",
        [&keys](http::Request& r, http::Response& w) { keys.Create(r, w); });
  route(api_, "DELETE /api/v1/api-keys/{id}",
        [&keys](http::Request& r, http::Response& w) { keys.Revoke(r, w); });
  route(api_, "GET /api/v1/audit-logs", bind(&Server::AuditRecords));
  route(api_, "GET /api/v1/flows", bind(&Server::ListFlows));
  route(api_, "PUT /api/v1/flows/{id}", bind(&Server::SaveFlow));
  route(api_, "GET /api/v1/flows/{id}", bind(&Server::GetFlow));
  route(api_, "POST /api/v1/flows/{id}/publish", bind(&Server::PublishFlow));
  route(api_, "POST /api/v1/flows/{id}/stop", bind(&Server::StopFlow));
  route(api_, "POST /api/v1/flows/{id}/start", bind(&Server::StartFlow));
  route(api_, "DELETE /api/v1/flows/{id}", bind(&Server::DeleteFlow));
  route(api_, "GET /api/v1/destinations", bind(&Server::ListDestinations));
  route(api_, "PUT /api/v1/destinations/{id}", bind(&Server::SaveDestination));
  route(api_, "GET /api/v1/destinations/{id}", bind(&Server::GetDestination));
  route(api_, "DELETE /api/v1/destinations/{id}",
        bind(&Server::DeleteDestination));
  route(api_, "POST /api/v1/pipeline/preview", bind(&Server::Preview));
  route(api_, "GET /api/v1/destination-types", DestinationTypes);
  route(api_, "GET /api/v1/source-types", SourceTypes);
  route(api_, "GET /api/v1/openapi.yaml", [](http::Request&, http::Response& w) {
    w.headers().Set("Content-Type", std::string(web::kOpenApiContentType));
    w.Write(web::OpenApiDefinition());
  });
  // The run view, the status and the failure records come from the
  // cluster's workers; a server without a cluster has none to ask.
  auto with_cluster = [this](http::Handler h) {
    // The choice is made once, while the table is built. The pattern is registered either way, so
    // Audited still finds a route, and a write named in the audit table is recorded as a failure
    // with status 501.
    return cluster_ != nullptr ? std::move(h) : http::Handler(NotYet);
  };
  route(api_, "GET /api/v1/flows/{id}/observe",
        with_cluster(bind(&Server::Observe)));
  route(api_, "GET /api/v1/status", with_cluster(bind(&Server::ClusterStatus)));
  route(api_, "GET /api/v1/failures",
        with_cluster(bind(&Server::ClusterFailures)));
  route(api_, "POST /api/v1/failures/{id}/replay",
        with_cluster(failure("replay")));
  route(api_, "DELETE /api/v1/failures/{id}", with_cluster(failure("delete")));
  route(api_, "POST /api/v1/diagnostics", with_cluster(bind(&Server::Diagnose)));
}

// The headers are set before dispatch so that errors and early refusals carry them as well.
// metrics_ comes from BuildRoutes, so this must not run before Handler has been called.
void Server::ServeAdmin(http::Request& r, http::Response& w) const {
  http::Headers& h = w.headers();
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "no-referrer");
  h.Set("X-Frame-Options", "DENY");
  h.Set("Cache-Control", "no-store");
  metrics_->Serve(r, w, serve_outer_);
}

// Authenticates a request by API key or by session cookie, then reads the body and passes on to
// Audited. The mere presence of an Authorization header selects the key branch: a bad key gets 401
// even when a valid session cookie comes with it. Each refusal returns before the body is taken.
void Server::Protect(http::Request& r, http::Response& w) {
  const bool write = !IsRead(r);
  const std::vector<std::string_view> authorization =
      r.headers.Values("Authorization");
  if (!authorization.empty()) {
    std::optional<ApiKeyInfo> key;
    // Two or more Authorization values leave `key` empty and end in 401, so there is no question
    // of which one counts.
    if (authorization.size() == 1) key = keys_->Authenticate(authorization[0]);
    if (!key) {
      w.headers().Set("WWW-Authenticate", R"(Bearer realm="quorvane")");
      http::WriteError(w, "API Key 无效或已过期", 401);
      return;
    }
    // The router serves this same clean path: no other spelling of an
    // admin-only path reaches its route.
    if (AdminOnlyPath(r.path)) {
      http::WriteError(w, "此操作需要管理员登录会话", 403);
      return;
    }
    if (write && key->permission != "write") {
      http::WriteError(w, "只读 API Key 不允许此操作", 403);
      return;
    }
    // The actor is attached for writes alone, because Audited does not record reads.
    if (write) r.Attach(AuditActor{"api_key", key->id, key->name});
  } else {
    std::optional<std::string> session = RequestCookie(r, kSessionCookie);
    if (!session) {
      http::WriteError(w, "请先登录", 401);
      return;
    }
    std::optional<std::string> csrf = auth_->SessionCsrf(*session);
    if (!csrf) {
      http::WriteError(w, "会话已过期", 401);
      return;
    }
    if (write) {
      // A browser adds the cookie to a request by itself, even to one another site caused. The
      // header must be set by a script that knows the session's token, so a write needs both.
      if (!ConstantTimeEqual(r.headers.Get("X-CSRF-Token"), *csrf)) {
        http::WriteError(w, "请求校验失败", 403);
        return;
      }
      const std::string_view origin = r.headers.Get("Origin");
      if (!origin.empty()) {
        base::Result<base::URL> u = base::ParseURL(origin);
        if (!u.ok() || u->host != r.host) {
          http::WriteError(w, "来源校验失败", 403);
          return;
        }
      }
      r.Attach(AuditActor{"admin", "admin", "管理员"});
    }
  }
  // Only now is the body worth reading (and "100 Continue" worth sending).
  if (!TakeBody(r, w, kMaxBodyBytes)) return;
  Audited(r, w);
}

// Looks up the name an audit record shows beside the identifier. Audited calls it before the
// operation runs, so a deletion is still recorded with the name of what it removed. An object that
// cannot be found, or a resource not listed here, gives the empty text.
std::string Server::AuditObjectName(const std::string& resource,
                                    const std::string& id) {
  if (resource == "flows") {
    if (base::Result<model::Flow> f = store_.Flow(id); f.ok()) return f->name;
  } else if (resource == "destinations") {
    if (base::Result<model::Destination> d = store_.Destination(id); d.ok()) {
      return d->name;
    }
  } else if (resource == "workers") {
    if (cluster_ != nullptr) {
      if (std::optional<std::string> name = cluster_->NodeName(id)) {
        return *name;
      }
    }
  } else if (resource == "api_keys") {
    return keys_->Name(id);
  }
  return "";
}

// Records a write in two steps around its execution: StartAudit before the handler and FinishAudit
// after it. A process that stops in between leaves the started record behind as a trace of the
// attempt.
void Server::Audited(http::Request& r, http::Response& w) {
  std::optional<AuditOperation> op;
  // Reads, writes the table does not name and writes no route serves pass
  // through unrecorded.
  if (!IsRead(r)) op = AuditOperationOf(r);
  if (!op || api_.Find(r.method, r.path).pattern.empty()) {
    api_.Serve(r, w);
    return;
  }
  store::AuditRecord rec;
  rec.action = op->action;
  rec.resource = op->resource;
  rec.object_id = AuditText(op->object_id);
  // Settings have no name to look up, and neither does an operation without an object.
  if (!op->object_id.empty() && op->resource != "settings") {
    rec.object_name = AuditText(AuditObjectName(op->resource, op->object_id));
  }
  rec.worker_id = AuditText(op->worker_id);
  rec.forced = op->forced;
  if (const AuditActor* actor = r.Find<AuditActor>()) {
    rec.actor_kind = actor->kind;
    rec.actor_id = actor->id;
    rec.actor_name = AuditText(actor->name);
  }
  rec.time = NowMs();
  // The duration is measured on the monotonic clock, so adjusting the wall clock during the
  // operation does not distort it. The record's time above uses the wall clock.
  const base::Clock::MonoTime start = clock_.MonoNow();
  rec.ip = AuditText(ClientIP(r));

  base::Result<store::AuditRecord> started = audit_.StartAudit(rec);
  // If the first step fails, the operation does not run: a recorded kind of write must not happen
  // without its record.
  if (!started.ok()) {
    http::WriteError(w, "操作记录暂时无法保存，请稍后重试", 503);
    return;
  }
  // The started record travels with the request while the handler runs and is taken back below, so
  // it must still be attached when api_.Serve returns.
  r.Attach(AuditInProgress{std::move(*started)});
  api_.Serve(r, w);
  // The record is moved out before Detach, which ends the life of the attached object.
  store::AuditRecord done = std::move(r.Find<AuditInProgress>()->record);
  r.Detach<AuditInProgress>();
  done.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         clock_.MonoNow() - start)
                         .count();
  // A status of 0 means the handler set none, which counts as 200. Only 2xx is a success: 204
  // succeeds, while 302 and 404 are failures.
  done.status = w.status() == 0 ? 200 : w.status();
  done.outcome = std::string(done.status >= 200 && done.status <= 299
                                 ? store::kAuditSuccess
                                 : store::kAuditFailure);
  // The handler has already produced its reply, so a failure here is only logged and does not
  // change what the client gets.
  if (base::Error err = audit_.FinishAudit(done); !err.ok()) {
    log_.Error("Operation result remains unconfirmed in audit log",
               {{"audit_id", done.id}, {"error", err}});
  }
}

void Server::Health(http::Request&, http::Response& w) {
  // Depends on the store answering, whereas /readyz replies with fixed text. Both are outer routes
  // and need no login.
  if (!store_.Check().ok()) {
    http::WriteError(w, "unhealthy", 503);
    return;
  }
  WriteJsonReply(w, R"({"status":"ok"})");
}

// Turns the query string into a filter, checks it and returns one page of records. `ok` gathers
// the checks, and once it is false the remaining numbers are not parsed. An invalid filter gives
// 400 and a failing store gives 503.
void Server::AuditRecords(http::Request& r, http::Response& w) {
  const base::URLValues values = r.Query();
  // A missing parameter reads as empty and so means no filter. When a parameter is repeated, its
  // first value counts.
  auto first = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() || it->second.empty() ? std::string()
                                                    : it->second.front();
  };
  auto one_of = [](const std::string& v,
                   std::initializer_list<std::string_view> allowed) {
    if (v.empty()) return true;
    for (std::string_view a : allowed) {
      if (v == a) return true;
    }
    return false;
  };
  store::AuditQuery q;
  q.limit = 50;
  bool ok = true;
  q.q = first("q");
  q.resource = first("resource");
  q.outcome = first("outcome");
  q.actor = first("actor");
  // The limit counts characters and not bytes: 256 Chinese characters take 768 bytes in UTF-8 and
  // still pass.
  ok = ok && RuneCount(q.q) <= 256;
  ok = ok && one_of(q.resource, {"flows", "destinations", "workers", "settings",
                                 "api_keys", "failures"});
  ok = ok && one_of(q.outcome, {"success", "failure", "unconfirmed"});
  ok = ok && one_of(q.actor, {"admin", "api_key"});
  if (const std::string v = first("before"); ok && !v.empty()) {
    base::Result<uint64_t> n = base::ParseUint(v);
    ok = n.ok();
    if (ok) q.before = *n;
  }
  // The pointers lead into `q`, so one loop parses all three numbers. An empty value leaves its
  // field alone: "limit=" keeps the default of 50.
  for (auto [key, out] : {std::pair{"from", &q.from}, std::pair{"to", &q.to},
                          std::pair{"limit", &q.limit}}) {
    if (const std::string v = first(key); ok && !v.empty()) {
      base::Result<int64_t> n = base::ParseInt(v);
      ok = n.ok();
      if (ok) *out = *n;
    }
  }
  // A `to` of 0 is exempt from the order check. With from=100, to=0 passes and to=50 is refused.
  ok = ok && q.from >= 0 && q.to >= 0 && (q.to == 0 || q.to >= q.from) &&
       q.limit >= 1 && q.limit <= store::kMaxAuditPage;
  if (!ok) {
    http::WriteError(w, "筛选条件无效：每页 1–200 条，开始时间不能晚于结束时间",
                     400);
    return;
  }
  store::AuditPage page;
  if (!audit_.AuditRecords(q, &page).ok()) {
    http::WriteError(w, "无法读取操作记录，请稍后重试", 503);
    return;
  }
  base::Result<std::string> text = store::MarshalJson(page);
  if (!text.ok()) {
    http::WriteError(w, "无法读取操作记录，请稍后重试", 503);
    return;
  }
  WriteJsonReply(w, *text);
}

}  // namespace quorvane::server
