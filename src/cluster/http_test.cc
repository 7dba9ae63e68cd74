/*
 * Checks the worker-to-manager HTTP protocol from both ends. On the manager's side, the handler
 * from manager_ is mounted on a loopback listener, or called directly, and sent good and bad joins
 * and syncs. On the worker's side, the Client from NewClient is checked for the URLs and
 * certificate files it accepts and for how it treats answers, redirects and a closed port. Server
 * stops its listener on destruction, so whatever its handler uses must outlive it; FakeManager
 * builds on Server to record the targets it is asked for. Requests that break two rules at once
 * pin the order of the manager's checks.
 */
#include "src/cluster/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "src/base/env.h"
#include "src/base/mutex.h"
#include "src/cluster/manager_test_util.h"
#include "src/http/listener.h"
#include "src/testing/http_client.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/temp_dir.h"
#include "src/testing/test_pki.h"

namespace quorvane::cluster {
namespace {

// Handshakes under sanitizers on a loaded machine can take seconds.
constexpr std::chrono::milliseconds kSlowMachine{30000};

// A loopback listener around one handler.
class Server {
 public:
  Server(http::IoPool& io, http::Handler handler,
         std::optional<http::TlsOptions> tls = std::nullopt) {
    http::ListenerOptions options;
    // Port 0 lets the system choose a free port, which Port() and Url() read back from the
    // listener, so two servers can run in one test.
    options.address = "127.0.0.1:0";
    options.handler = std::move(handler);
    options.tls = std::move(tls);
    // As the management server mounts it: a join's small body is read
    // first, every other body only when the handler asks for it.
    options.stream_body = true;
    options.read_body_first = [](const http::Request& r) -> size_t {
      return r.path == kJoinPath ? kMaxJoinRequestBytes : 0;
    };
    base::Result<std::unique_ptr<http::Listener>> l =
        http::Listener::Start(io, std::move(options));
    // A fatal ASSERT returns from the function, which gtest does not allow in a constructor. A
    // failed start is therefore recorded as a test failure and listener_ stays null.
    EXPECT_TRUE(l.ok()) << l.error().message();
    if (l.ok()) listener_ = std::move(*l);
  }
  // listener_ is null if the start failed, so the destructor has to test it before shutting down.
  ~Server() {
    if (listener_) listener_->Shutdown(std::chrono::seconds(1));
  }
  // Port() and Url() need a started listener: they dereference listener_ without a check.
  int Port() const { return listener_->port(); }
  std::string Url(std::string_view scheme = "http") const {
    return std::string(scheme) +
           "://127.0.0.1:" + std::to_string(listener_->port());
  }

 private:
  std::unique_ptr<http::Listener> listener_;
};

// Adds a plain HTTP listener to the manager that ClusterTest provides, with client certificates
// not required. The base fixture has to be set up first because the handler comes from manager_.
class NodeHttpTest : public ClusterTest {
 protected:
  void SetUp() override {
    ClusterTest::SetUp();
    server_ = std::make_unique<Server>(io_, manager_->Handler(false));
  }
  void TearDown() override {
    // The reverse of SetUp: the listener that calls into the manager's handler goes before the
    // base fixture is taken down.
    server_.reset();
    ClusterTest::TearDown();
  }

  // A sync request as a worker sends it.
  base::Result<testing::HttpResponse> PostSync(FakeWorker& w,
                                               std::string authorization) {
    // The body is a report from the worker itself, so a caller that varies only the authorization
    // knows that a 401 is about the credential and not about the report.
    std::string body = MarshalJson(w.Next()).value();
    testing::HttpClient client(server_->Url());
    return client.Do({"POST",
                      "/node/v1/sync",
                      {{"X-Worker-ID", w.identity.id},
                       {"Authorization", std::move(authorization)}},
                      std::move(body)});
  }

  http::IoPool io_;
  std::unique_ptr<Server> server_;
};

TEST_F(NodeHttpTest, CredentialFormsOfTheAuthorizationHeader) {
  FakeWorker w = Joined("w1");
  const std::string cred = w.identity.credential;
  // The rows fix how the header is read. An exact "Bearer " prefix is taken off, and any other
  // value has to match as a whole: the credential alone passes, while "bearer " plus the
  // credential is compared with its prefix still on and fails.
  struct Case {
    const char* label;
    std::string authorization;
    int status;
  } cases[] = {
      {"bearer form", "Bearer " + cred, 200},
      {"bare credential", cred, 200},
      {"lower-case prefix is part of the value", "bearer " + cred, 401},
      {"empty", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<testing::HttpResponse> resp = PostSync(w, c.authorization);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    if (c.status == 200) {
      EXPECT_EQ(resp->Header("Content-Type"), "application/json");
      base::Result<Plan> plan = UnmarshalJson<Plan>(resp->body);
      ASSERT_TRUE(plan.ok());
      EXPECT_EQ(plan->manager_id, manager_->ID());
    } else {
      EXPECT_EQ(resp->body, "worker credential rejected\n");
    }
  }
}

TEST_F(NodeHttpTest, RefusalsOfMalformedRequests) {
  FakeWorker w = Joined("w1");
  testing::HttpClient client(server_->Url());
  const std::string auth = "Bearer " + w.identity.credential;
  // Several rows pin the order of checks. The first sends a body that is not JSON but no worker ID
  // and expects 401, so the headers are judged before the body is parsed. The misspelt "instanse"
  // and the quoted sequence get 400 despite a good credential, and the report with protocol 1
  // parses but is refused with 409.
  struct Case {
    const char* label;
    testing::HttpRequest request;
    int status;
    std::string body;
  } cases[] = {
      {"no worker ID: refused before the body is read",
       {"POST", "/node/v1/sync", {{"Authorization", auth}}, "{not json"},
       401,
       "worker credential rejected\n"},
      {"unknown report key",
       {"POST",
        "/node/v1/sync",
        {{"X-Worker-ID", "w1"}, {"Authorization", auth}},
        R"({"protocol":2,"instanse":"x"})"},
       400,
       "invalid node request\n"},
      {"wrong type",
       {"POST",
        "/node/v1/sync",
        {{"X-Worker-ID", "w1"}, {"Authorization", auth}},
        R"({"sequence":"1"})"},
       400,
       "invalid node request\n"},
      {"malformed join",
       {"POST", "/node/v1/join", {}, "[1,"},
       400,
       "invalid node request\n"},
      {"join with a used token",
       {"POST", "/node/v1/join", {}, R"({"id":"w2","token":"nope"})"},
       401,
       "join rejected\n"},
      {"scheduler refusal (stale protocol)",
       {"POST",
        "/node/v1/sync",
        {{"X-Worker-ID", "w1"}, {"Authorization", auth}},
        R"({"protocol":1,"instance":"i","sequence":1})"},
       409,
       "worker sync rejected\n"},
      {"wrong method", {"GET", "/node/v1/sync", {}, ""}, 405, ""},
      {"unknown path", {"POST", "/node/v1/other", {}, "{}"}, 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<testing::HttpResponse> resp = client.Do(c.request);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, c.status) << resp->body;
    // An empty expected body means "not compared", as in the 405 and 404 rows. Refusals with a
    // text must also be marked as plain text that a browser may not sniff as another type.
    if (!c.body.empty()) {
      EXPECT_EQ(resp->body, c.body);
      EXPECT_EQ(resp->Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp->Header("X-Content-Type-Options"), "nosniff");
    }
    // HTTP requires a 405 to list the allowed methods; the test asks only that the list is not
    // empty.
    if (c.status == 405) {
      EXPECT_NE(resp->Header("Allow"), "");
    }
  }
}

// The handler itself bounds the body, whatever limit the listener in front
// of it has.
TEST_F(NodeHttpTest, BodyLimitIsEightMebibytes) {
  FakeWorker w = Joined("w1");
  http::Handler handler = manager_->Handler(false);
  // Calls the handler without a listener, so any limit seen is the handler's own. The size must be
  // at least the length of the marshalled report, since the padding length is an unsigned
  // difference that would wrap.
  auto post = [&](size_t size, bool flagged) {
    http::Request r;
    r.method = "POST";
    r.target = r.path = "/node/v1/sync";
    r.headers.Set("X-Worker-ID", w.identity.id);
    r.headers.Set("Authorization", "Bearer " + w.identity.credential);
    r.body = MarshalJson(w.Next()).value();
    // Trailing spaces are legal JSON whitespace, so the report stays valid and its size is the
    // only thing that changes.
    r.body.append(size - r.body.size(), ' ');
    r.body_too_large = flagged;
    // A flagged request stands for one whose body was cut off in front of the handler: the flag is
    // set and no body is left.
    if (flagged) r.body.clear();
    http::Response resp;
    handler(r, resp);
    return resp;
  };
  // 8 * 1024 * 1024 = 8388608 bytes is still accepted; one more byte is refused with the same text
  // as malformed JSON.
  http::Response at = post(8388608, false);
  EXPECT_EQ(at.status(), 200) << at.body();
  http::Response over = post(8388609, false);
  EXPECT_EQ(over.status(), 400);
  EXPECT_EQ(over.body(), "invalid node request\n");
  http::Response flagged = post(8388609, true);
  EXPECT_EQ(flagged.status(), 400);
  EXPECT_EQ(flagged.body(), "invalid node request\n");
}

// An unknown worker's sync costs no body: it is refused before
// "100 Continue", and a join's body is held to its small bound.
TEST_F(NodeHttpTest, BodiesOnlyAfterTheCredential) {
  // A raw connection is used because the test must see the bytes before the final status, and must
  // announce a body without sending it. The announced 8000000 bytes are below the 8388608 limit,
  // so the refusal cannot be about size.
  base::Result<std::unique_ptr<testing::TcpConn>> c =
      testing::TcpConn::Dial(server_->Port());
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_TRUE((*c)->Send(
      "POST /node/v1/sync HTTP/1.1\r\nHost: x\r\nX-Worker-ID: w9\r\n"
      "Authorization: Bearer nope\r\nContent-Length: 8000000\r\n"
      "Expect: 100-continue\r\n\r\n"));
  const std::string got = (*c)->ReadAll(kSlowMachine);
  // rfind with position 0 can match only at the start, so the 401 has to be the first thing the
  // server sends.
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;

  testing::HttpClient client(server_->Url());
  // The JSON is well formed, but its 26 bytes plus kMaxJoinRequestBytes spaces exceed the bound by
  // 26. The bad token alone would give 401, so the 400 shows that size is judged before the token.
  base::Result<testing::HttpResponse> join = client.Do(
      {"POST", "/node/v1/join", {},
       R"({"id":"w2","token":"nope"})" + std::string(kMaxJoinRequestBytes, ' ')});
  ASSERT_TRUE(join.ok()) << join.error().message();
  EXPECT_EQ(join->status, 400);
  EXPECT_EQ(join->body, "invalid node request\n");
}

TEST_F(NodeHttpTest, RequiredClientCertificateComesFirst) {
  testing::TestPki pki;
  Server strict(io_, manager_->Handler(true),
                http::TlsOptions{pki.server_cert_file(), pki.server_key_file(),
                                 pki.ca_file()});
  // This client trusts the test CA but presents no certificate of its own. The handshake still
  // completes, and the refusal arrives as an HTTP answer.
  testing::HttpClient anonymous(strict.Url("https"), {pki.ca_file()});
  // Without the certificate rule these two requests would get 405 and 404, as in
  // RefusalsOfMalformedRequests. A 401 for both shows that the certificate is checked before
  // method and path.
  for (const testing::HttpRequest& req :
       {testing::HttpRequest{"GET", "/node/v1/sync", {}, ""},
        testing::HttpRequest{"POST", "/node/v1/other", {}, "{}"}}) {
    SCOPED_TRACE(req.method + " " + req.target);
    base::Result<testing::HttpResponse> resp = anonymous.Do(req);
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 401);
    EXPECT_EQ(resp->body, "worker client certificate required\n");
  }

  // A worker with a certificate of the trusted CA joins and syncs.
  base::Result<IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<std::unique_ptr<Client>> client =
      NewClient(strict.Url("https"), pki.ca_file(), pki.client_cert_file(),
                pki.client_key_file(), kSlowMachine);
  ASSERT_TRUE(client.ok()) << client.error().message();
  base::Result<Identity> identity =
      (*client)->Join(base::Context(), {"w9", "nine", token->token, "h"});
  ASSERT_TRUE(identity.ok()) << identity.error().message();
  EXPECT_EQ(identity->manager_id, manager_->ID());
  Report report;
  report.protocol = kProtocol;
  report.instance = "i";
  report.sequence = 1;
  base::Result<Plan> plan = (*client)->Sync(base::Context(), *identity, report);
  ASSERT_TRUE(plan.ok()) << plan.error().message();
  EXPECT_TRUE(plan->lease_all);

  // Without a certificate the same worker is refused.
  base::Result<testing::HttpResponse> bare =
      anonymous.Do({"POST",
                    "/node/v1/sync",
                    {{"X-Worker-ID", identity->id},
                     {"Authorization", "Bearer " + identity->credential}},
                    MarshalJson(report).value()});
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // The ID, the credential and the report are the ones just used with success over the certified
  // connection, so what this request lacks is the certificate.
  EXPECT_EQ(bare->status, 401);
}

TEST(NodeClientTest, ManagerUrlChecks) {
  // Plain http is accepted only for a loopback host, and the scheme may be in capitals but
  // "localhost" may not. User info, a query, a fragment or a missing host make the URL itself
  // invalid, while a base path is allowed.
  struct Case {
    const char* url;
    std::string error;  // empty: accepted
  } cases[] = {
      {"http://localhost:8080", ""},
      {"http://127.0.0.2:8080", ""},
      {"http://[::1]:8080", ""},
      {"https://manager.example:8443/base/", ""},
      {"HTTPS://manager.example", ""},
      {"http://LOCALHOST:8080", std::string(ErrManagerScheme.text)},
      {"http://10.0.0.5:8080", std::string(ErrManagerScheme.text)},
      {"http://localhost.example", std::string(ErrManagerScheme.text)},
      {"ftp://127.0.0.1", std::string(ErrManagerScheme.text)},
      {"https://user@manager.example", std::string(ErrManagerURL.text)},
      {"https://manager.example/?a=1", std::string(ErrManagerURL.text)},
      {"https://manager.example/#top", std::string(ErrManagerURL.text)},
      {"/relative", std::string(ErrManagerURL.text)},
      {"https://", std::string(ErrManagerURL.text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The three empty strings are the CA, certificate and key files, all optional. Creating a
    // client does not contact the manager, so example hosts can be accepted here.
    base::Result<std::unique_ptr<Client>> client = NewClient(c.url, "", "", "");
    if (c.error.empty()) {
      EXPECT_TRUE(client.ok()) << client.error().message();
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().message(), c.error);
    }
  }
}

TEST(NodeClientTest, CertificateFiles) {
  testing::TempDir dir;
  testing::TestPki pki;
  const std::string no_pem = dir.path() + "/none.pem";
  ASSERT_TRUE(
      base::AtomicFile(base::Env::Default(), no_pem, "no certificate\n").ok());
  // Nothing has to listen on this port: the files are judged while the client is created.
  const std::string url = "https://127.0.0.1:1";

  base::Result<std::unique_ptr<Client>> empty_ca =
      NewClient(url, no_pem, "", "");
  ASSERT_FALSE(empty_ca.ok());
  EXPECT_EQ(empty_ca.error().message(), "manager-ca 无有效证书");

  base::Result<std::unique_ptr<Client>> missing =
      NewClient(url, dir.path() + "/missing.pem", "", "");
  ASSERT_FALSE(missing.ok());
  // An unreadable file must be told apart from one that was read but holds no certificate.
  EXPECT_NE(missing.error().message(), "manager-ca 无有效证书");

  // A client certificate and its key go together; either one alone is refused.
  EXPECT_FALSE(NewClient(url, "", pki.client_cert_file(), "").ok());
  EXPECT_FALSE(NewClient(url, "", "", pki.client_key_file()).ok());
  EXPECT_TRUE(NewClient(url, pki.ca_file(), pki.client_cert_file(),
                        pki.client_key_file())
                  .ok());
}

// A manager stand-in that records request targets and answers as told.
class FakeManager {
 public:
  explicit FakeManager(http::IoPool& io)
      : server_(io, [this](http::Request& r, http::Response& w) {
          {
            // The handler runs on the pool's side while the test reads targets_, hence the lock.
            // The target is stored before the answer is written, so it can be found once the
            // client's call has returned.
            base::MutexLock l(&mu_);
            targets_.push_back(r.target);
          }
          if (!redirect_.empty()) {
            w.headers().Set("Location", redirect_);
            w.WriteHeader(302);
            return;
          }
          // Most plan keys are left out and one unknown key is added, so a client that accepts
          // this answer tolerates both.
          w.Write(R"({"manager_id":"m","assignments":[],"commands":[],)"
                  R"("unknown_key":1})");
        }) {}

  std::string Url() const { return server_.Url(); }
  // Must be called before the first request, because the handler reads redirect_ without the lock.
  void RedirectTo(std::string url) { redirect_ = std::move(url); }
  std::vector<std::string> targets() {
    base::MutexLock l(&mu_);
    return targets_;
  }

 private:
  std::string redirect_;  // set before requests
  base::Mutex mu_;
  std::vector<std::string> targets_ QV_GUARDED_BY(mu_);
  // Declared last so that it is built after the members its handler uses and destroyed before
  // them; moved further up, a request could reach targets_ or mu_ outside their lifetime.
  Server server_;
};

TEST(NodeClientTest, RequestPathsAndAnswers) {
  // The pool is declared before the managers that run on it and so outlives them; the tests below
  // keep this order.
  http::IoPool io;
  FakeManager manager(io);
  // Trailing slashes of the base URL are dropped before the path is added: "/prefix//" becomes
  // "/prefix" and then "/prefix/node/v1/sync", with no doubled slash.
  struct Case {
    std::string suffix;
    std::string target;
  } cases[] = {
      {"/", "/node/v1/sync"},
      {"///", "/node/v1/sync"},
      {"/prefix//", "/prefix/node/v1/sync"},
  };
  Identity identity{"w1", "", "c"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    base::Result<std::unique_ptr<Client>> client =
        NewClient(manager.Url() + c.suffix, "", "", "");
    ASSERT_TRUE(client.ok());
    // A plan with a key the worker does not know is accepted.
    base::Result<Plan> plan = (*client)->Sync(base::Context(), identity, {});
    ASSERT_TRUE(plan.ok()) << plan.error().message();
    EXPECT_EQ(plan->manager_id, "m");
    EXPECT_EQ(manager.targets().back(), c.target);
  }
}

TEST(NodeClientTest, RedirectIsARefusalAndNeverFollowed) {
  http::IoPool io;
  // The redirect leads to a second live manager, so a client that followed it would leave a target
  // there and get a valid plan instead of an error.
  FakeManager target(io);
  FakeManager manager(io);
  manager.RedirectTo(target.Url() + "/node/v1/sync");
  base::Result<std::unique_ptr<Client>> client =
      NewClient(manager.Url(), "", "", "");
  ASSERT_TRUE(client.ok());
  base::Result<Plan> plan =
      (*client)->Sync(base::Context(), {"w", "", "c"}, {});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "管理请求拒绝：HTTP 302");
  // One recorded request also shows that the client did not try again after the 302.
  EXPECT_EQ(manager.targets().size(), 1u);
  EXPECT_TRUE(target.targets().empty());
}

TEST(NodeClientTest, UnreachableManager) {
  http::IoPool io;
  std::string url;
  {
    // The inner scope starts a listener only to learn a port that was in use, then closes it, so
    // the URL is well formed but refuses connections.
    FakeManager gone(io);
    url = gone.Url();
  }
  base::Result<std::unique_ptr<Client>> client = NewClient(url, "", "", "");
  // Creation succeeds even though the manager is gone; the failure shows up in the first Sync.
  ASSERT_TRUE(client.ok());
  base::Result<Plan> plan =
      (*client)->Sync(base::Context(), {"w", "", "c"}, {});
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().message(), "管理连接失败，请检查地址与证书");
}

TEST(NodeClientTest, LoopbackHosts) {
  // Names are compared exactly, so only lower-case "localhost" counts. For addresses the whole
  // 127.x.x.x range counts, also when mapped into IPv6, but of the plain IPv6 addresses "::1"
  // passes and "::2" does not.
  EXPECT_TRUE(LoopbackHost("localhost"));
  EXPECT_TRUE(LoopbackHost("127.255.0.1"));
  EXPECT_TRUE(LoopbackHost("::1"));
  EXPECT_TRUE(LoopbackHost("::ffff:127.0.0.1"));
  EXPECT_FALSE(LoopbackHost("Localhost"));
  EXPECT_FALSE(LoopbackHost("128.0.0.1"));
  EXPECT_FALSE(LoopbackHost("::2"));
  EXPECT_FALSE(LoopbackHost(""));
}

}  // namespace
}  // namespace quorvane::cluster
