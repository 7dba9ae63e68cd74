#pragma once

// A management server over a store in a temporary directory, with a fake
// clock, for the tests of this package: requests are served in-process
// through the admin handler (`Do`), or over loopback by a listener
// (`Serve`).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "src/base/json/parse.h"
#include "src/base/log.h"
#include "src/cluster/manager.h"
#include "src/http/listener.h"
#include "src/http/message.h"
#include "src/server/server.h"
#include "src/store/store.h"
#include "src/testing/fake_clock.h"
#include "src/testing/fault_env.h"
#include "src/testing/temp_dir.h"

namespace quorvane::server {

inline constexpr char kTestPassword[] = "correct horse battery";

// A request from 127.0.0.1 for `host`.
inline http::Request MakeRequest(std::string method, std::string target,
                                 std::string body = "") {
  http::Request r;
  r.method = std::move(method);
  r.target = target;
  const size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.body = std::move(body);
  r.host = "admin.test:8080";
  r.headers.Add("Host", r.host);
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

// A login session as a browser holds it.
struct Session {
  std::string cookie;  // "quorvane_session=<id>"
  std::string csrf;
};

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenStore(); }
  void TearDown() override {
    server_.reset();
    if (store_) (void)store_->Close();
  }

  void OpenStore() {
    store::Options opts;
    opts.env = &env_;
    opts.clock = &clock_;
    auto st = store::Store::Open(dir_.path(), int64_t{1} << 30, opts);
    ASSERT_TRUE(st.ok()) << st.error().message();
    store_ = std::move(*st);
  }

  // Builds the server (after a restart of the store when asked).
  base::Result<std::unique_ptr<Server>> NewServer(
      std::string password = kTestPassword) {
    Options o;
    o.store = store_.get();
    o.audit = store_.get();
    o.admin_password = std::move(password);
    o.clock = &clock_;
    o.logger = logger_;
    o.preview_slots = preview_slots_;
    return Server::New(std::move(o));
  }
  void Start() {
    auto s = NewServer();
    ASSERT_TRUE(s.ok()) << s.error().message();
    server_ = std::move(*s);
    if (cluster_ != nullptr) server_->SetCluster(cluster_, require_mtls_);
    handler_ = server_->Handler();
  }
  // Closes and reopens the store (a store that failed a write closes with
  // that error) and starts a new server over it.
  void Restart() {
    server_.reset();
    (void)store_->Close();
    store_.reset();
    OpenStore();
    Start();
  }

  http::Response Do(http::Request r) {
    http::Response w;
    handler_(r, w);
    return w;
  }

  // Logs in (moving the clock past the attempt limiter first).
  Session Login() {
    clock_.Advance(std::chrono::seconds(2));
    http::Response w = Do(
        MakeRequest("POST", "/api/v1/login",
                    R"({"password":")" + std::string(kTestPassword) + "\"}"));
    EXPECT_EQ(w.status(), 200) << w.body();
    Session s;
    const std::string cookie(w.headers().Get("Set-Cookie"));
    s.cookie = cookie.substr(0, cookie.find(';'));
    const size_t at = w.body().find(R"("csrf":")");
    if (at != std::string::npos) s.csrf = w.body().substr(at + 8, 32);
    return s;
  }

  // A request of the session: its cookie and, for writes, its CSRF token.
  static http::Request AsSession(const Session& s, http::Request r) {
    r.headers.Add("Cookie", s.cookie);
    if (r.method != "GET" && r.method != "HEAD") {
      r.headers.Add("X-CSRF-Token", s.csrf);
    }
    return r;
  }
  static http::Request WithKey(const std::string& token, http::Request r) {
    r.headers.Add("Authorization", "Bearer " + token);
    return r;
  }

  // Creates an API key through the session; returns its token.
  std::string CreateKey(const Session& s, std::string_view permission,
                        std::string_view name = "ci") {
    http::Response w =
        Do(AsSession(s, MakeRequest("POST", "/api/v1/api-keys",
                                    R"({"name":")" + std::string(name) +
                                        R"(","permission":")" +
                                        std::string(permission) + R"("})")));
    EXPECT_EQ(w.status(), 201) << w.body();
    const size_t at = w.body().find(R"("token":")");
    return at == std::string::npos ? "" : w.body().substr(at + 9, 104);
  }

  testing::TempDir dir_;
  testing::FakeClock clock_;
  testing::FaultEnv env_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<Server> server_;
  http::Handler handler_;
  // Set before Start when a test needs them.
  const base::Logger* logger_ = nullptr;
  Cluster* cluster_ = nullptr;
  bool require_mtls_ = false;
  int preview_slots_ = kPreviewSlots;
};

// The server over a real cluster manager on the same store, with a logged
// in session.
class ManagerServerFixture : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    auto m = cluster::NewManager(store_.get(), clock_);
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = std::move(*m);
    adapter_ = std::make_unique<ManagerCluster>(*manager_);
    cluster_ = adapter_.get();
    Start();
    session_ = Login();
  }
  void TearDown() override {
    server_.reset();
    manager_.reset();
    ServerFixture::TearDown();
  }

  http::Response Call(std::string method, std::string path,
                      std::string body = "") {
    return Do(AsSession(
        session_,
        MakeRequest(std::move(method), std::move(path), std::move(body))));
  }
  // Expects 200 and answers the body parsed.
  base::json::Value Ok(std::string method, std::string path,
                       std::string body = "") {
    http::Response w = Call(std::move(method), path, std::move(body));
    EXPECT_EQ(w.status(), 200) << path << ": " << w.body();
    base::Result<base::json::Value> v = base::json::Parse(w.body());
    return v.ok() ? *v : base::json::Value();
  }
  // Expects the status and the error text.
  void Refused(http::Response w, int status, std::string_view text) {
    EXPECT_EQ(w.status(), status);
    EXPECT_EQ(w.body(), std::string(text) + "\n");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  }

  // Expects the status and, when `text` is not empty, the error text.
  static void ExpectReply(const http::Response& w, int status,
                          std::string_view text) {
    EXPECT_EQ(w.status(), status) << w.body();
    if (!text.empty()) {
      EXPECT_EQ(w.body(), std::string(text) + "\n");
    }
  }

  std::unique_ptr<cluster::Manager> manager_;
  std::unique_ptr<ManagerCluster> adapter_;
  Session session_;
};

}  // namespace quorvane::server
