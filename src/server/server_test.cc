#include "src/server/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/base/log.h"
#include "src/base/mutex.h"
#include "src/destination/catalog.h"
#include "src/model/model.h"
#include "src/server/api_keys.h"
#include "src/server/auth.h"
#include "src/server/password.h"
#include "src/server/server_test_util.h"
#include "src/source/registry.h"
#include "src/store/errors.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/test_pki.h"

namespace quorvane::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Node names and the node handler, as the cluster manager gives them.
class FakeCluster final : public Cluster {
 public:
  std::optional<std::string> NodeName(std::string_view id) override {
    if (id == "w1") return "edge\n01";
    return std::nullopt;
  }
  void ServeNode(http::Request& r, http::Response& w,
                 bool require_client_cert) override {
    w.headers().Set("X-Require", require_client_cert ? "yes" : "no");
    w.Write("node " + r.path);
  }
  base::Error ValidateLocation(const model::Flow&) override { return {}; }
  base::Error CanDelete(std::string_view) override { return {}; }
  // No node but "w1" exists unless a test says otherwise; failure records
  // live on no reachable node.
  std::vector<cluster::Node> Nodes() override {
    if (!nodes.empty()) return nodes;
    cluster::Node n;
    n.id = "w1";
    n.name = "edge\n01";
    return {n};
  }
  base::Result<cluster::IssuedToken> JoinToken() override {
    return cluster::IssuedToken{.token = "t", .until = 1};
  }
  base::Error Edit(std::string_view id, std::string_view,
                   const std::map<std::string, std::string>&,
                   std::optional<bool>) override {
    return Known(id);
  }
  base::Result<std::string> Drain(std::string_view id) override {
    QV_RETURN_IF_ERROR(Known(id));
    return std::string("op");
  }
  base::Error Resume(std::string_view id) override { return Known(id); }
  base::Error Remove(std::string_view id, bool) override { return Known(id); }
  cluster::Deployment Deployment(const model::Flow& flow) override {
    return cluster::Deployment{.flow_id = flow.id};
  }
  base::Result<cluster::FlowStats> Stats(std::string_view,
                                         std::string_view) override {
    return cluster::FlowStats{};
  }
  base::Result<cluster::Status> Status() override { return cluster::Status{}; }
  base::Error Command(const base::Context&, std::string_view, std::string_view,
                      int64_t, cluster::Result*) override {
    return cluster::ErrOffline;
  }
  base::Error Diagnose(const base::Context& ctx, std::string_view node_id,
                       base::json::Value request,
                       cluster::Result* result) override {
    if (!diagnose) return cluster::ErrOffline;
    return diagnose(ctx, node_id, std::move(request), result);
  }

  std::vector<cluster::Node> nodes;
  std::function<base::Error(const base::Context&, std::string_view,
                            base::json::Value, cluster::Result*)>
      diagnose;

 private:
  static base::Error Known(std::string_view id) {
    return id == "w1" ? base::Error() : base::Error(store::ErrNotFound);
  }
};

TEST(FirstStartTest, PasswordRulesAndTheStoredHash) {
  struct Case {
    const char* label;
    std::string password;
    const char* want;  // empty: starts
  } cases[] = {
      {"11 characters", std::string(11, 'a'),
       "首次启动 QUORVANE_ADMIN_PASSWORD：密码至少需要 12 个字符"},
      {"missing", "",
       "首次启动 QUORVANE_ADMIN_PASSWORD：密码至少需要 12 个字符"},
      {"12 Chinese characters (36 bytes)", Repeat("澜", 12), ""},
      {"73 ASCII characters", std::string(73, 'a'),
       "首次启动 QUORVANE_ADMIN_PASSWORD：密码过长，请缩短（英文最多 72 "
       "个字符）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    auto st = store::Store::Open(dir.path(), int64_t{1} << 30);
    ASSERT_TRUE(st.ok());
    auto s = Server::New(Options{
        .store = st->get(), .audit = st->get(), .admin_password = c.password});
    if (*c.want != 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().message(), c.want);
      EXPECT_TRUE(s.error().Is(ErrPasswordTooShort) ||
                  s.error().Is(ErrPasswordTooLong));
      EXPECT_FALSE((*st)->Setting(kAdminHashKey).ok());
    } else {
      ASSERT_TRUE(s.ok()) << s.error().message();
      base::Result<std::string> hash = (*st)->Setting(kAdminHashKey);
      ASSERT_TRUE(hash.ok());
      EXPECT_EQ(BcryptCost(*hash), 10);
      EXPECT_TRUE(PasswordMatches(*hash, c.password));
      // A later start ignores a different or a missing password.
      for (const char* later : {"", "a different password"}) {
        auto again = Server::New(Options{
            .store = st->get(), .audit = st->get(), .admin_password = later});
        ASSERT_TRUE(again.ok());
        EXPECT_EQ(*(*st)->Setting(kAdminHashKey), *hash);
      }
    }
    (void)(*st)->Close();
  }
}

class ServerTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    cluster_ = &cluster_fake_;
    Start();
  }

  // The newest audit records, through the query route.
  base::json::Value AuditPage(const Session& s, std::string query = "") {
    http::Response w = Do(AsSession(
        s, MakeRequest("GET", "/api/v1/audit-logs" +
                                  (query.empty() ? "" : "?" + query))));
    EXPECT_EQ(w.status(), 200) << w.body();
    base::Result<base::json::Value> v = base::json::Parse(w.body());
    return v.ok() ? *v : base::json::Value();
  }
  size_t AuditCount(const Session& s) {
    return static_cast<size_t>(AuditPage(s).Find("total")->int64_value());
  }

  FakeCluster cluster_fake_;
};

// The route table as the API offers it: whether the route needs a login
// session and whether it comes with the cluster manager.
struct RouteRow {
  const char* method;
  const char* path;
  bool session_only;
};

constexpr RouteRow kRoutes[] = {
    {"GET", "/api/v1/settings/ingress", false},
    {"PUT", "/api/v1/settings/ingress", false},
    {"GET", "/api/v1/failures/7/sample", false},
    {"GET", "/api/v1/workers", false},
    {"GET", "/api/v1/workers/w1", false},
    {"POST", "/api/v1/workers/join-tokens", false},
    {"PATCH", "/api/v1/workers/w1", false},
    {"POST", "/api/v1/workers/w1/drain", false},
    {"POST", "/api/v1/workers/w1/resume", false},
    {"DELETE", "/api/v1/workers/w1", false},
    {"GET", "/api/v1/flows/f1/deployment", false},
    {"GET", "/api/v1/session", true},
    {"PUT", "/api/v1/settings/password", true},
    {"GET", "/api/v1/settings/mcp", true},
    {"PUT", "/api/v1/settings/mcp", true},
    {"GET", "/api/v1/settings/workspace", false},
    {"PUT", "/api/v1/settings/workspace", false},
    {"GET", "/api/v1/settings/security", true},
    {"PUT", "/api/v1/settings/security", true},
    {"GET", "/api/v1/api-keys", true},
    {"POST", "/api/v1/api-keys", true},
    {"DELETE", "/api/v1/api-keys/0123456789abcdef0123456789abcdef", true},
    {"GET", "/api/v1/audit-logs", false},
    {"GET", "/api/v1/openapi.yaml", false},
    {"GET", "/api/v1/destination-types", false},
    {"GET", "/api/v1/source-types", false},
    {"POST", "/api/v1/diagnostics", false},
    {"GET", "/api/v1/flows", false},
    {"PUT", "/api/v1/flows/f1", false},
    {"GET", "/api/v1/flows/f1", false},
    {"POST", "/api/v1/flows/f1/publish", false},
    {"GET", "/api/v1/flows/f1/observe", false},
    {"POST", "/api/v1/flows/f1/stop", false},
    {"POST", "/api/v1/flows/f1/start", false},
    {"DELETE", "/api/v1/flows/f1", false},
    {"GET", "/api/v1/destinations", false},
    {"PUT", "/api/v1/destinations/d1", false},
    {"GET", "/api/v1/destinations/d1", false},
    {"DELETE", "/api/v1/destinations/d1", false},
    {"POST", "/api/v1/pipeline/preview", false},
    {"GET", "/api/v1/status", false},
    {"GET", "/api/v1/failures", false},
    {"POST", "/api/v1/failures/7/replay", false},
    {"DELETE", "/api/v1/failures/7", false},
    {"HEAD", "/api/v1/flows", false},
    // Last: it ends the session.
    {"POST", "/api/v1/logout", true},
};

// The request with one more header.
http::Request With(http::Request r, std::string name, std::string value) {
  r.headers.Add(std::move(name), std::move(value));
  return r;
}

bool ChainRefused(const http::Response& w) {
  for (std::string_view m :
       {"API Key 无效或已过期\n", "此操作需要管理员登录会话\n",
        "只读 API Key 不允许此操作\n", "请先登录\n", "会话已过期\n",
        "请求校验失败\n", "来源校验失败\n"}) {
    if (w.body() == m) return true;
  }
  return false;
}

TEST_F(ServerTest, PermissionsOverTheWholeRouteTable) {
  Session admin = Login();
  const std::string read_key = CreateKey(admin, "read", "reader");
  const std::string write_key = CreateKey(admin, "write", "writer");
  for (const RouteRow& row : kRoutes) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const bool write = std::string_view(row.method) != "GET" &&
                       std::string_view(row.method) != "HEAD";
    // Every route is served: none answers 404 or 405 of the router.
    http::Response routed =
        Do(AsSession(admin, MakeRequest(row.method, row.path)));
    EXPECT_FALSE(ChainRefused(routed)) << routed.body();
    EXPECT_NE(routed.body(), "404 page not found\n");
    EXPECT_NE(routed.status(), 405);

    http::Response none = Do(MakeRequest(row.method, row.path));
    EXPECT_EQ(none.status(), 401);
    EXPECT_EQ(none.body(), "请先登录\n");

    http::Response read =
        Do(WithKey(read_key, MakeRequest(row.method, row.path)));
    http::Response wrote =
        Do(WithKey(write_key, MakeRequest(row.method, row.path)));
    if (row.session_only) {
      for (const http::Response* w : {&read, &wrote}) {
        EXPECT_EQ(w->status(), 403);
        EXPECT_EQ(w->body(), "此操作需要管理员登录会话\n");
      }
    } else {
      if (write) {
        EXPECT_EQ(read.status(), 403);
        EXPECT_EQ(read.body(), "只读 API Key 不允许此操作\n");
      } else {
        EXPECT_FALSE(ChainRefused(read)) << read.body();
      }
      EXPECT_FALSE(ChainRefused(wrote)) << wrote.body();
    }
  }
}

TEST_F(ServerTest, ChainRules) {
  Session s = Login();
  const std::string key = CreateKey(s, "write");
  const std::string key_id = key.substr(7, 32);
  const http::Request mcp_write = AsSession(
      s, MakeRequest("PUT", "/api/v1/settings/mcp", R"({"enabled":false})"));
  struct Case {
    const char* label;
    http::Request req;
    int status;
    const char* reply;
  } cases[] = {
      {"empty Authorization beside a valid session",
       With(AsSession(s, MakeRequest("GET", "/api/v1/flows")), "Authorization",
            ""),
       401, "API Key 无效或已过期\n"},
      {"two Authorization values",
       With(WithKey(key, MakeRequest("GET", "/api/v1/flows")), "Authorization",
            "Bearer " + key),
       401, "API Key 无效或已过期\n"},
      {"below an admin-only path",
       WithKey(key, MakeRequest("DELETE", "/api/v1/api-keys/" + key_id)), 403,
       "此操作需要管理员登录会话\n"},
      {"the session query", WithKey(key, MakeRequest("GET", "/api/v1/session")),
       403, "此操作需要管理员登录会话\n"},
      {"same letters are not the admin-only path",
       WithKey(key, MakeRequest("GET", "/api/v1/api-keysx")), 404,
       "404 page not found\n"},
      {"unknown path without credentials",
       MakeRequest("GET", "/api/v1/nothing"), 401, "请先登录\n"},
      {"unknown path with a session",
       AsSession(s, MakeRequest("GET", "/api/v1/nothing")), 404,
       "404 page not found\n"},
      {"other method with a session",
       AsSession(s, MakeRequest("DELETE", "/api/v1/settings/workspace")), 405,
       "Method Not Allowed\n"},
      {"unknown session",
       With(MakeRequest("GET", "/api/v1/flows"), "Cookie",
            "quorvane_session=" + std::string(32, '0')),
       401, "会话已过期\n"},
      {"read without a CSRF token",
       With(MakeRequest("GET", "/api/v1/session"), "Cookie", s.cookie), 200,
       ""},
      {"write without a CSRF token",
       With(MakeRequest("POST", "/api/v1/api-keys", "{}"), "Cookie", s.cookie),
       403, "请求校验失败\n"},
      {"write with a wrong CSRF token",
       With(With(MakeRequest("POST", "/api/v1/api-keys", "{}"), "Cookie",
                 s.cookie),
            "X-CSRF-Token", std::string(32, 'f')),
       403, "请求校验失败\n"},
      {"Origin null", With(mcp_write, "Origin", "null"), 403, "来源校验失败\n"},
      {"Origin of another host",
       With(mcp_write, "Origin", "http://admin.test:9090"), 403,
       "来源校验失败\n"},
      {"Origin of the same host and port",
       With(mcp_write, "Origin", "https://admin.test:8080"), 200,
       "{\"enabled\":false}\n"},
      {"login needs nothing",
       MakeRequest("POST", "/api/v1/login", R"({"password":"x"})"), 401,
       "密码错误\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    clock_.Advance(seconds(2));
    http::Response w = Do(c.req);
    EXPECT_EQ(w.status(), c.status);
    if (*c.reply != 0) {
      EXPECT_EQ(w.body(), c.reply);
    }
    if (c.status == 401 &&
        std::string_view(c.reply) == "API Key 无效或已过期\n") {
      EXPECT_EQ(w.headers().Get("WWW-Authenticate"),
                R"(Bearer realm="quorvane")");
    }
  }
}

TEST_F(ServerTest, EveryReplyCarriesTheSecurityHeaders) {
  Session s = Login();
  for (http::Request r :
       {MakeRequest("GET", "/"), MakeRequest("GET", "/console/missing.js"),
        MakeRequest("GET", "/healthz"), MakeRequest("GET", "/readyz"),
        MakeRequest("GET", "/metrics"), MakeRequest("POST", "/mcp"),
        MakeRequest("GET", "/api/v1/flows"),
        MakeRequest("POST", "/api/v1/login", "{}"),
        MakeRequest("GET", "/api//v1/flows"),
        MakeRequest("POST", "/node/v1/sync"),
        AsSession(s, MakeRequest("GET", "/api/v1/settings/workspace"))}) {
    SCOPED_TRACE(r.method + " " + r.path);
    http::Response w = Do(r);
    EXPECT_NE(w.status(), 0);
    EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(w.headers().Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  }
}

TEST_F(ServerTest, SmallEndpoints) {
  http::Response ready = Do(MakeRequest("GET", "/readyz"));
  EXPECT_EQ(ready.body(), "{\"status\":\"ready\"}\n");
  http::Response health = Do(MakeRequest("GET", "/healthz"));
  EXPECT_EQ(health.status(), 200);
  EXPECT_EQ(health.body(), "{\"status\":\"ok\"}\n");
  EXPECT_EQ(health.headers().Get("Content-Type"), "application/json");
  http::Response head = Do(MakeRequest("HEAD", "/healthz"));
  EXPECT_EQ(head.status(), 200);

  http::Response console = Do(MakeRequest("GET", "/index.html"));
  EXPECT_EQ(console.status(), 200);
  EXPECT_EQ(console.headers().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Do(MakeRequest("GET", "/console/missing.js")).status(), 404);

  http::Response node = Do(MakeRequest("POST", "/node/v1/join"));
  EXPECT_EQ(node.body(), "node /node/v1/join");
  EXPECT_EQ(node.headers().Get("X-Require"), "no");

  // Readiness holds while the store is unhealthy; health does not.
  ASSERT_TRUE(store_->Close().ok());
  health = Do(MakeRequest("GET", "/healthz"));
  EXPECT_EQ(health.status(), 503);
  EXPECT_EQ(health.body(), "unhealthy\n");
  EXPECT_EQ(Do(MakeRequest("GET", "/readyz")).status(), 200);
}

// Both kind lists in catalogue order with every key, so the console can
// build its forms from them.
TEST_F(ServerTest, KindCataloguesListEveryKind) {
  Session s = Login();
  struct Case {
    const char* path;
    std::vector<std::string> types;
    std::vector<std::string> keys;
  };
  Case cases[] = {
      {"/api/v1/destination-types",
       {},
       {"type", "name", "group", "signals", "required", "defaults", "docs"}},
      {"/api/v1/source-types",
       {},
       {"type", "name", "group", "mode", "signals", "required", "defaults",
        "docs"}},
  };
  for (const destination::Descriptor& d : destination::Catalog()) {
    cases[0].types.push_back(d.type);
  }
  for (const source::Descriptor& d : source::Registry()) {
    cases[1].types.push_back(d.type);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    http::Response w = Do(AsSession(s, MakeRequest("GET", c.path)));
    ASSERT_EQ(w.status(), 200) << w.body();
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    base::Result<base::json::Value> v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok() && v->is_array()) << w.body();
    std::vector<std::string> types;
    for (const base::json::Value& row : v->array()) {
      ASSERT_TRUE(row.is_object());
      // A parsed object holds its members by key.
      std::vector<std::string> keys;
      for (const auto& member : row.object()) keys.push_back(member.first);
      std::vector<std::string> want = c.keys;
      std::sort(want.begin(), want.end());
      EXPECT_EQ(keys, want);
      types.push_back(row.Find("type")->string_value());
    }
    EXPECT_EQ(types, c.types);
    EXPECT_GT(types.size(), 10u);
  }
}

TEST_F(ServerTest, NodeAndWorkerRoutesComeWithTheCluster) {
  server_.reset();
  cluster_ = nullptr;
  Start();
  Session s = Login();
  EXPECT_EQ(Do(MakeRequest("POST", "/node/v1/join")).status(), 404);
  EXPECT_EQ(Do(AsSession(s, MakeRequest("GET", "/api/v1/workers"))).status(),
            404);
  server_.reset();
  cluster_ = &cluster_fake_;
  require_mtls_ = true;
  Start();
  EXPECT_EQ(Do(MakeRequest("POST", "/node/v1/join")).headers().Get("X-Require"),
            "yes");
}

TEST_F(ServerTest, WritesAreAuditedBeforeAndAfter) {
  Session s = Login();
  model::Flow flow;
  flow.id = "f1";
  flow.name = "line\nfeed";
  ASSERT_TRUE(store_->SaveDraft(flow).ok());
  model::Flow long_name;
  long_name.id = "f2";
  long_name.name = std::string(300, 'n');
  ASSERT_TRUE(store_->SaveDraft(long_name).ok());
  model::Destination dest;
  dest.id = "d1";
  dest.name = "gateway";
  dest.url = "https://gw.example/v1";
  dest.token = "t";
  ASSERT_TRUE(store_->SaveDestination(dest).ok());

  const std::string key = CreateKey(s, "write", "robot");
  const std::string key_id = key.substr(7, 32);
  clock_.Advance(milliseconds(1500));
  struct Case {
    const char* label;
    http::Request req;
    const char* action;  // empty: no record
    const char* object_id;
    const char* object_name;
    int status;
    const char* actor_kind;
    const char* worker_id;
    bool forced;
  } cases[] = {
      {"flow save names the saved flow, cleaned",
       AsSession(s, MakeRequest("PUT", "/api/v1/flows/f1",
                                R"({"name":"line\nfeed"})")),
       "flow.save", "f1", "line feed", 200, "admin", "", false},
      {"long flow name",
       AsSession(s, MakeRequest("DELETE", "/api/v1/flows/f2")), "flow.delete",
       "f2", "", 200, "admin", "", false},
      {"destination by key",
       WithKey(key, MakeRequest("DELETE", "/api/v1/destinations/d1")),
       "destination.delete", "d1", "gateway", 200, "api_key", "", false},
      {"forced worker removal",
       AsSession(s, MakeRequest("DELETE", "/api/v1/workers/w1?force=true")),
       "worker.remove", "w1", "edge 01", 200, "admin", "", true},
      {"force=TRUE is not forced",
       AsSession(s, MakeRequest("DELETE", "/api/v1/workers/w2?force=TRUE")),
       "worker.remove", "w2", "", 404, "admin", "", false},
      {"failure replay on a worker",
       AsSession(s, MakeRequest("POST", "/api/v1/failures/9/replay?worker=w9")),
       "failure.replay", "9", "", 400, "admin", "w9", false},
      {"settings",
       WithKey(key, MakeRequest("PUT", "/api/v1/settings/workspace",
                                R"({"refresh_seconds":10})")),
       "settings.workspace", "workspace", "", 400, "api_key", "", false},
      {"key revocation names the key",
       AsSession(s, MakeRequest("DELETE", "/api/v1/api-keys/" + key_id)),
       "api_key.revoke", key_id.c_str(), "robot", 200, "admin", "", false},
      {"logout", AsSession(s, MakeRequest("POST", "/api/v1/logout")), "", "",
       "", 0, "", "", false},
  };
  // No record for these either.
  Session s2 = Login();
  for (http::Request r :
       {AsSession(s2, MakeRequest("POST", "/api/v1/pipeline/preview", "{}")),
        AsSession(s2, MakeRequest("POST", "/api/v1/diagnostics", "{}")),
        AsSession(s2, MakeRequest("PUT", "/api/v1/unrouted")),
        AsSession(s2, MakeRequest("POST", "/api/v1/flows/f1/observe")),
        AsSession(s2, MakeRequest("PUT", "/api/v1/flows/f1/x")),
        AsSession(s2, MakeRequest("GET", "/api/v1/flows/f1"))}) {
    SCOPED_TRACE(r.method + " " + r.path);
    const size_t before = AuditCount(s2);
    Do(r);
    EXPECT_EQ(AuditCount(s2), before);
  }

  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = AuditCount(s2);
    const int64_t start_ms = base::UnixMillis(clock_.WallNow());
    http::Response w = Do(c.req);
    if (*c.action == 0) {
      EXPECT_EQ(AuditCount(s2), before);
      continue;
    }
    EXPECT_EQ(w.status(), c.status) << w.body();
    ASSERT_EQ(AuditCount(s2), before + 1);
    base::json::Value page = AuditPage(s2, "limit=1");
    const base::json::Value& rec = page.Find("items")->array()[0];
    EXPECT_EQ(rec.Find("action")->string_value(), c.action);
    EXPECT_EQ(rec.Find("object_id")->string_value(), c.object_id);
    if (std::string_view(c.label) == "long flow name") {
      EXPECT_EQ(rec.Find("object_name")->string_value(), std::string(256, 'n'));
    } else {
      EXPECT_EQ(rec.Find("object_name")->string_value(), c.object_name);
    }
    EXPECT_EQ(rec.Find("status")->int64_value(), c.status);
    EXPECT_EQ(rec.Find("outcome")->string_value(),
              c.status / 100 == 2 ? "success" : "failure");
    EXPECT_EQ(rec.Find("actor_kind")->string_value(), c.actor_kind);
    if (std::string_view(c.actor_kind) == "admin") {
      EXPECT_EQ(rec.Find("actor_id")->string_value(), "admin");
      EXPECT_EQ(rec.Find("actor_name")->string_value(), "管理员");
    } else {
      EXPECT_EQ(rec.Find("actor_id")->string_value(), key_id);
      EXPECT_EQ(rec.Find("actor_name")->string_value(), "robot");
    }
    EXPECT_EQ(rec.Find("ip")->string_value(), "127.0.0.1");
    EXPECT_EQ(rec.Find("time")->int64_value(), start_ms);
    EXPECT_EQ(rec.Find("duration_ms")->int64_value(), 0);
    const base::json::Value* worker = rec.Find("worker_id");
    EXPECT_EQ(worker == nullptr ? "" : worker->string_value(), c.worker_id);
    EXPECT_EQ(rec.Find("forced") != nullptr, c.forced);
    const std::string action = c.action;
    const std::string kind = action.substr(0, action.find('.'));
    EXPECT_EQ(rec.Find("resource")->string_value(),
              kind == "settings" ? kind : kind + "s");
  }
  // The key creation itself named its key.
  base::json::Value all = AuditPage(s2, "resource=api_keys&q=robot");
  ASSERT_GE(all.Find("items")->size(), 2u);
  const base::json::Value& created = all.Find("items")->array().back();
  EXPECT_EQ(created.Find("action")->string_value(), "api_key.create");
  EXPECT_EQ(created.Find("object_id")->string_value(), key_id);
  EXPECT_EQ(created.Find("status")->int64_value(), 201);
}

TEST_F(ServerTest, AnOperationWhoseStartIsNotStoredDoesNotRun) {
  Session s = Login();
  env_.FailNext(testing::FaultOp::kWrite);
  http::Response w = Do(
      AsSession(s, MakeRequest("POST", "/api/v1/api-keys", R"({"name":"x"})")));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "操作记录暂时无法保存，请稍后重试\n");
  http::Response list =
      Do(AsSession(s, MakeRequest("GET", "/api/v1/api-keys")));
  EXPECT_EQ(list.body(), "[]\n");
  Restart();
  EXPECT_FALSE(store_->Setting(kApiKeysKey).ok());
}

TEST_F(ServerTest, AnUnconfirmedEndIsLoggedAndListed) {
  base::Mutex mu;
  std::vector<std::string> lines;
  base::Logger logger(base::LogLevel::kInfo, [&](std::string_view line) {
    base::MutexLock l(&mu);
    lines.emplace_back(line);
  });
  server_.reset();
  logger_ = &logger;
  Start();
  Session s = Login();
  // The start and the key are stored, the end is not.
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/2);
  http::Response w = Do(
      AsSession(s, MakeRequest("POST", "/api/v1/api-keys", R"({"name":"x"})")));
  EXPECT_EQ(w.status(), 201);
  {
    base::MutexLock l(&mu);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=ERROR msg=\"Operation result remains "
                            "unconfirmed in audit log\" audit_id="),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(" error="), std::string::npos);
  }
  logger_ = nullptr;
  Restart();
  s = Login();
  base::json::Value page = AuditPage(s, "outcome=unconfirmed");
  ASSERT_EQ(page.Find("items")->size(), 1u);
  const base::json::Value& rec = page.Find("items")->array()[0];
  EXPECT_EQ(rec.Find("action")->string_value(), "api_key.create");
  EXPECT_EQ(rec.Find("status")->int64_value(), 0);
}

TEST_F(ServerTest, AuditQuery) {
  Session s = Login();
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Do(AsSession(s, MakeRequest("PUT", "/api/v1/settings/mcp",
                                          R"({"enabled":true})")))
                  .status(),
              200);
  }
  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"", 200},
      {"limit=0", 400},
      {"limit=201", 400},
      {"limit=200", 200},
      {"limit=x", 400},
      {"from=10&to=5", 400},
      {"from=-1", 400},
      {"to=-1", 400},
      {"to=0&from=10", 200},
      {"from=5&to=5", 200},
      {"resource=nodes", 400},
      {"resource=settings", 200},
      {"outcome=maybe", 400},
      {"actor=admin", 200},
      {"actor=user", 400},
      {"before=-1", 400},
      {"before=+1", 400},
      {"limit=+2", 400},  // "+" is a blank in a query
      {"limit=%2B2", 200},
      {"q=" + std::string(256, 'x'), 200},
      {"q=" + std::string(257, 'x'), 400},
      {"limit=", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response w =
        Do(AsSession(s, MakeRequest("GET", "/api/v1/audit-logs?" + c.query)));
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(w.body(),
                "筛选条件无效：每页 1–200 条，开始时间不能晚于结束时间\n");
    }
  }
  base::json::Value page = AuditPage(s, "limit=2&resource=settings");
  EXPECT_EQ(page.Find("items")->size(), 2u);
  EXPECT_EQ(page.Find("total")->int64_value(), 3);
  EXPECT_EQ(page.Find("capacity")->int64_value(), 10000);
  const std::string next = page.Find("next_before")->string_value();
  ASSERT_FALSE(next.empty());
  base::json::Value rest =
      AuditPage(s, "limit=2&resource=settings&before=" + next);
  EXPECT_EQ(rest.Find("items")->size(), 1u);
  EXPECT_EQ(rest.Find("next_before")->string_value(), "");
}

// Over loopback, as a new user would do it with curl: log in, create an API
// key, read with it, be refused a write.
class LoopbackTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
  }
  std::unique_ptr<http::Listener> Listen(std::optional<http::TlsOptions> tls,
                                         int handler_threads = 64) {
    http::ListenerOptions o;
    o.address = "127.0.0.1:0";
    o.handler = handler_;
    o.handler_threads = handler_threads;
    server_->ConfigureListener(o);
    o.tls = std::move(tls);
    auto l = http::Listener::Start(io_, std::move(o));
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? std::move(*l) : nullptr;
  }

  http::IoPool io_{2};
};

TEST_F(LoopbackTest, NewUserWithCurl) {
  auto l = Listen(std::nullopt);
  ASSERT_NE(l, nullptr);
  testing::HttpClient curl("http://" + l->address());
  const std::string origin = "http://" + l->address();

  // Log in.
  auto login =
      curl.Do({"POST",
               "/api/v1/login",
               {{"Content-Type", "application/json"}},
               R"({"password":")" + std::string(kTestPassword) + "\"}"});
  ASSERT_TRUE(login.ok()) << login.error().message();
  ASSERT_EQ(login->status, 200) << login->body;
  const std::string set_cookie = login->Header("Set-Cookie");
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_EQ(login->Header("X-Frame-Options"), "DENY");
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  base::Result<base::json::Value> csrf_json = base::json::Parse(login->body);
  ASSERT_TRUE(csrf_json.ok());
  const std::string csrf = csrf_json->Find("csrf")->string_value();

  // A second login half a second later is held back, and so is a third 0.7
  // seconds after that.
  clock_.Advance(milliseconds(500));
  auto again =
      curl.Do({"POST",
               "/api/v1/login",
               {},
               R"({"password":")" + std::string(kTestPassword) + "\"}"});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->status, 429);
  EXPECT_EQ(again->body, "请稍后重试\n");
  clock_.Advance(milliseconds(700));
  EXPECT_EQ(
      curl.Do({"POST", "/api/v1/login", {}, R"({"password":"x"})"})->status,
      429);

  // Create a read key: the CSRF token and the origin are checked.
  const std::string body = R"({"name":"curl","permission":"read"})";
  auto no_csrf =
      curl.Do({"POST", "/api/v1/api-keys", {{"Cookie", cookie}}, body});
  EXPECT_EQ(no_csrf->status, 403);
  EXPECT_EQ(no_csrf->body, "请求校验失败\n");
  auto foreign = curl.Do({"POST",
                          "/api/v1/api-keys",
                          {{"Cookie", cookie},
                           {"X-CSRF-Token", csrf},
                           {"Origin", "http://elsewhere.example"}},
                          body});
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "来源校验失败\n");
  auto created = curl.Do({"POST",
                          "/api/v1/api-keys",
                          {{"Cookie", cookie},
                           {"X-CSRF-Token", csrf},
                           {"Origin", origin},
                           {"Content-Type", "application/json"}},
                          body});
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(created->status, 201) << created->body;
  const std::string token =
      base::json::Parse(created->body)->Find("token")->string_value();
  const std::string bearer = "Bearer " + token;

  // Read with it.
  auto listed =
      curl.Get("/api/v1/audit-logs?limit=5", {{"Authorization", bearer}});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->status, 200);
  EXPECT_NE(listed->body.find("api_key.create"), std::string::npos);
  EXPECT_EQ(curl.Get("/api/v1/settings/workspace", {{"Authorization", bearer}})
                ->status,
            200);

  // Be refused a write.
  auto refused =
      curl.Do({"PUT",
               "/api/v1/settings/workspace",
               {{"Authorization", bearer}},
               R"({"default_queue_bytes":1048576,"refresh_seconds":3})"});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "只读 API Key 不允许此操作\n");
  EXPECT_EQ(refused->Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(refused->Header("Cache-Control"), "no-store");

  // No other spelling of an admin-only path reaches its route with a key.
  struct Spelling {
    std::string target;
    int status;
  } spellings[] = {
      {"/api/v1/api-keys", 403},
      {"/api/v1//api-keys", 301},
      {"/api/v1/./api-keys", 301},
      {"/api/v1/x/../api-keys", 301},
      {"/api/v1/%61pi-keys", 403},
      {"/api/v1/api-keys%2F" + std::string(32, 'a'), 403},
      {"/api/v1/session/", 403},
  };
  for (const Spelling& sp : spellings) {
    SCOPED_TRACE(sp.target);
    auto r = curl.Get(sp.target, {{"Authorization", bearer}});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, sp.status) << r->body;
    if (sp.status == 301) {
      EXPECT_EQ(r->Header("Location"), "/api/v1/api-keys");
    } else {
      EXPECT_EQ(r->body, "此操作需要管理员登录会话\n");
    }
  }
  l->Shutdown(seconds(5));
}

// No body is read, nor "100 Continue" sent, before the protection chain
// has passed; login's small body is read without a handler thread, so
// stalled ones hold up nothing else.
TEST_F(LoopbackTest, BodiesOnlyAfterTheChecks) {
  auto l = Listen(std::nullopt, /*handler_threads=*/1);
  ASSERT_NE(l, nullptr);
  auto dial = [&] {
    auto c = testing::TcpConn::Dial(l->port());
    EXPECT_TRUE(c.ok());
    return c.ok() ? std::move(*c) : nullptr;
  };
  auto refused = dial();
  ASSERT_NE(refused, nullptr);
  ASSERT_TRUE(refused->Send(
      "PUT /api/v1/settings/workspace HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  const std::string got = refused->ReadAll(seconds(5));
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;

  // Stalled logins: headers and half a body each.
  std::vector<std::unique_ptr<testing::TcpConn>> stalled;
  for (int i = 0; i < 8; ++i) {
    stalled.push_back(dial());
    ASSERT_NE(stalled.back(), nullptr);
    ASSERT_TRUE(stalled.back()->Send(
        "POST /api/v1/login HTTP/1.1\r\nHost: x\r\n"
        "Content-Length: 100\r\n\r\n{\"password\":"));
  }
  testing::HttpClient curl("http://" + l->address());
  auto health = curl.Get("/healthz");
  ASSERT_TRUE(health.ok()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  // A login body past its small limit is a wrong password.
  clock_.Advance(seconds(2));
  auto big = curl.Do(
      {"POST", "/api/v1/login", {},
       R"({"password":")" + std::string(kTestPassword) + "\"}" +
           std::string(kMaxAuthBodyBytes, ' ')});
  ASSERT_TRUE(big.ok()) << big.error().message();
  EXPECT_EQ(big->status, 401);
  // The same address again within the second: refused before its body is
  // invited.
  auto early = dial();
  ASSERT_NE(early, nullptr);
  ASSERT_TRUE(early->Send(
      "POST /api/v1/login HTTP/1.1\r\nHost: x\r\n"
      "Content-Length: 100\r\nExpect: 100-continue\r\n\r\n"));
  const std::string limited = early->ReadAll(seconds(5));
  EXPECT_EQ(limited.rfind("HTTP/1.1 429", 0), 0u) << limited;
  EXPECT_EQ(limited.find("100 Continue"), std::string::npos) << limited;
  l->Shutdown(seconds(5));
}

TEST_F(LoopbackTest, SecureCookieOverTls) {
  testing::TestPki pki;
  auto l =
      Listen(http::TlsOptions{pki.server_cert_file(), pki.server_key_file()});
  ASSERT_NE(l, nullptr);
  testing::HttpClient curl("https://" + l->address(),
                           {.ca_file = pki.ca_file()});
  auto login =
      curl.Do({"POST",
               "/api/v1/login",
               {},
               R"({"password":")" + std::string(kTestPassword) + "\"}"});
  ASSERT_TRUE(login.ok()) << login.error().message();
  ASSERT_EQ(login->status, 200);
  const std::string set_cookie = login->Header("Set-Cookie");
  EXPECT_NE(set_cookie.find("; HttpOnly; Secure; SameSite=Strict"),
            std::string::npos)
      << set_cookie;
  l->Shutdown(seconds(5));
}

// --- Diagnostics relayed to a worker ---

class DiagnosticsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    session_ = Login();
    cluster_fake_.nodes = {Worker("w0"), Worker("w1"), Worker("w2")};
    cluster_fake_.diagnose = [this](const base::Context&,
                                    std::string_view node,
                                    base::json::Value request,
                                    cluster::Result* result) {
      base::MutexLock l(&mu_);
      seen_node_ = std::string(node);
      seen_ = std::move(request);
      result->diagnostic = base::json::Value::MakeObject();
      result->diagnostic.Set("state", base::json::Value("failed"));
      return base::Error();
    };
  }

  static cluster::Node Worker(std::string id) {
    cluster::Node n;
    n.id = std::move(id);
    n.online = true;
    n.report.healthy = true;
    return n;
  }

  http::Response Post(std::string body) {
    return Do(AsSession(session_,
                        MakeRequest("POST", "/api/v1/diagnostics", body)));
  }

  // The request the worker received.
  base::json::Value Seen() {
    base::MutexLock l(&mu_);
    return seen_;
  }
  std::string SeenNode() {
    base::MutexLock l(&mu_);
    return seen_node_;
  }

  Session session_;
  base::Mutex mu_;
  base::json::Value seen_ QV_GUARDED_BY(mu_);
  std::string seen_node_ QV_GUARDED_BY(mu_);
};

TEST_F(DiagnosticsTest, AnswersAndTheWorkerItChooses) {
  struct Case {
    const char* label;
    std::function<void(FakeCluster&)> setup;
    std::string body;
    int status;
    const char* body_or_node;  // an error text, or the node that ran it
  } cases[] = {
      {"destination sample is no diagnostic", nullptr,
       R"({"target":"destination","mode":"sample"})", 400, "诊断类型无效"},
      {"unknown member", nullptr,
       R"({"target":"source","mode":"connect","extra":1})", 400,
       "请求格式不正确"},
      {"first eligible worker", nullptr,
       R"({"target":"source","mode":"connect"})", 200, "w0"},
      {"draining and unhealthy workers are passed over",
       [](FakeCluster& c) {
         c.nodes[0].draining = true;
         c.nodes[1].report.healthy = false;
       },
       R"({"target":"source","mode":"connect"})", 200, "w2"},
      {"a named draining worker is not eligible",
       [](FakeCluster& c) { c.nodes[1].draining = true; },
       R"({"target":"source","mode":"connect","worker_id":"w1"})", 409,
       "没有可用的执行 Worker"},
      {"a named worker", nullptr,
       R"({"target":"source","mode":"connect","worker_id":"w2"})", 200, "w2"},
      {"an offline worker is not eligible",
       [](FakeCluster& c) {
         for (cluster::Node& n : c.nodes) n.online = false;
       },
       R"({"target":"source","mode":"connect"})", 409,
       "没有可用的执行 Worker"},
      {"the command fails",
       [](FakeCluster& c) {
         c.diagnose = [](const base::Context&, std::string_view,
                         base::json::Value, cluster::Result*) {
           return base::Error::New("all slots busy");
         };
       },
       R"({"target":"source","mode":"connect"})", 503,
       "Worker 诊断未完成，请检查节点状态或稍后重试"},
  };
  const auto nodes = cluster_fake_.nodes;
  const auto diagnose = cluster_fake_.diagnose;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    cluster_fake_.nodes = nodes;
    cluster_fake_.diagnose = diagnose;
    if (c.setup) c.setup(cluster_fake_);
    http::Response w = Post(c.body);
    ASSERT_EQ(w.status(), c.status) << w.body();
    if (c.status == 200) {
      EXPECT_EQ(SeenNode(), c.body_or_node);
      // A failed report is still an answer.
      EXPECT_EQ(w.body(), R"({"state":"failed"})" "\n");
    } else {
      EXPECT_EQ(w.body(), std::string(c.body_or_node) + "\n");
    }
  }
}

TEST_F(DiagnosticsTest, AFifthConcurrentRequestIsBusy) {
  base::Mutex gate_mu;
  base::CondVar gate_cv;
  int waiting = 0;
  bool open = false;
  cluster_fake_.diagnose = [&](const base::Context&, std::string_view,
                               base::json::Value, cluster::Result* result) {
    base::MutexLock l(&gate_mu);
    ++waiting;
    gate_cv.Wait(&gate_mu, [&] { return open; });
    result->diagnostic = base::json::Value::MakeObject();
    return base::Error();
  };
  const std::string body = R"({"target":"source","mode":"connect"})";
  std::vector<std::thread> four;
  std::vector<int> statuses(4);
  for (int i = 0; i < 4; ++i) {
    four.emplace_back([&, i] { statuses[i] = Post(body).status(); });
  }
  ASSERT_TRUE(testing::PollUntil([&] {
    base::MutexLock l(&gate_mu);
    return waiting == 4;
  }));
  http::Response busy = Post(body);
  EXPECT_EQ(busy.status(), 429);
  EXPECT_EQ(busy.body(), "诊断繁忙，请稍后重试\n");
  {
    base::MutexLock l(&gate_mu);
    open = true;
  }
  gate_cv.SignalAll();
  for (std::thread& t : four) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(Post(body).status(), 200);
}

TEST_F(DiagnosticsTest, MaskedSecretsComeBackOnlyForTheStoredEndpoint) {
  model::Destination stored;
  stored.id = "d1";
  stored.name = "cache";
  stored.type = "redis";
  stored.config = *base::json::Parse(
      R"({"address":"10.0.0.1:6379","key":"k","password":"s3cret"})");
  ASSERT_TRUE(store_->SaveDestination(stored).ok());
  model::Destination gateway;
  gateway.id = "g1";
  gateway.name = "gateway";
  gateway.url = "https://gw.example/";
  gateway.token = "tok";
  ASSERT_TRUE(store_->SaveDestination(gateway).ok());

  struct Case {
    const char* label;
    std::string destination;
    const char* member;  // of the destination the worker received
    const char* want;
  } cases[] = {
      {"same kind and address",
       R"({"id":"d1","name":"x","type":"redis","config":{"address":"10.0.0.1:6379","key":"k","password":"********"}})",
       "password", "s3cret"},
      {"another address keeps the mask",
       R"({"id":"d1","name":"x","type":"redis","config":{"address":"203.0.113.9:6379","key":"k","password":"********"}})",
       "password", "********"},
      {"another kind keeps the mask",
       R"({"id":"d1","name":"x","type":"nats","config":{"address":"10.0.0.1:6379","password":"********"}})",
       "password", "********"},
      {"a typed secret is sent as typed",
       R"({"id":"d1","name":"x","type":"redis","config":{"address":"10.0.0.1:6379","password":"new"}})",
       "password", "new"},
      {"the gateway's token at its own address",
       R"({"id":"g1","name":"x","url":"https://gw.example/","token":"********"})",
       "token", "tok"},
      {"the gateway's token elsewhere",
       R"({"id":"g1","name":"x","url":"https://other.example/","token":"********"})",
       "token", "********"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Post(R"({"target":"destination","mode":"connect","destination":)" +
                            c.destination + "}");
    ASSERT_EQ(w.status(), 200) << w.body();
    base::json::Value seen = Seen();
    const base::json::Value* d = seen.Find("destination");
    ASSERT_NE(d, nullptr);
    const base::json::Value* v = std::string_view(c.member) == "token"
                                     ? d->Find("token")
                                     : d->Find("config")->Find(c.member);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->string_value(), c.want);
  }
}

}  // namespace
}  // namespace quorvane::server
