/*
 * Drives HttpClient against an in-process HttpTestServer on loopback, over plain HTTP and over TLS
 * with generated certificates. The tests give the server a handler that turns a request into a
 * canned response, send requests through Do, and compare what the client returned with the
 * requests, connection numbers and SNI that the server recorded. Handlers run on the server's
 * threads; the ones here capture nothing, so they need no locking. Timeouts are provoked by a
 * response delay several times longer than the limit under test, so those tests take real time.
 */
#include "src/transport/http_client.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "src/base/json/value.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"
#include "src/transport/testutil/tls_test_util.h"

namespace quorvane::transport {
namespace {

using std::chrono::milliseconds;
using testutil::CannedResponse;
using testutil::HttpTestServer;
using testutil::ReceivedRequest;

// The mixed-case header name lets a test look it up in another letter case.
CannedResponse Ok(const ReceivedRequest&) {
  return CannedResponse{
      .status = 200, .headers = {{"X-Reply", "yes"}}, .body = "done"};
}

TEST(HttpClientTest, SendsTheRequestAsGiven) {
  HttpTestServer server(Ok);
  HttpClient client;
  // The body contains a NUL byte, so its length of 4 is given explicitly. Built from the literal
  // alone, the string would stop after two bytes and the Content-Length check below would see 2.
  HttpRequest req{
      .method = "POST",
      .url = server.url() + "/base/v1/write/logging?token=T",
      .headers = {{"Content-Type", "application/protobuf"},
                  {"Content-Encoding", "gzip"},
                  {"User-Agent", "quorvane/0.1.0"},
                  {"X-Empty", ""}},
      .body = std::string("\x1f\x8b\0\x01", 4),
  };
  base::Result<HttpResponse> resp = client.Do(base::Context(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "done");
  EXPECT_EQ(resp->Header("x-reply"), "yes");
  // This is a copy taken under the server's lock. Its size is asserted before got[0] is touched,
  // because indexing an empty vector is undefined.
  std::vector<ReceivedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/base/v1/write/logging?token=T");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/protobuf");
  EXPECT_EQ(got[0].Header("Content-Encoding"), "gzip");
  EXPECT_EQ(got[0].Header("User-Agent"), "quorvane/0.1.0");
  // Header gives an empty view both for a missing header and for an empty one, so only HasHeader
  // can show that the empty value was really sent.
  EXPECT_TRUE(got[0].HasHeader("X-Empty"));
  EXPECT_EQ(got[0].Header("Content-Length"), "4");
  EXPECT_EQ(got[0].body, req.body);
  // Nothing the caller did not ask for.
  EXPECT_FALSE(got[0].HasHeader("Accept"));
  EXPECT_FALSE(got[0].HasHeader("Expect"));
}

TEST(HttpClientTest, Methods) {
  HttpTestServer server(Ok);
  HttpClient client;
  struct Case {
    const char* method;
    const char* body;
    const char* content_type;  // "" when none is expected
  } cases[] = {
      {"GET", "", ""},
      {"PUT", "x", ""},
      {"PATCH", "{}", ""},
      {"POST", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    base::Result<HttpResponse> resp =
        client.Do(base::Context(), HttpRequest{.method = c.method,
                                               .url = server.url() + "/m",
                                               .body = c.body});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    // The server records a request before it answers it. Once Do has returned, this case's request
    // is therefore in the list, and it is the last one there.
    const ReceivedRequest last = server.requests().back();
    EXPECT_EQ(last.method, c.method);
    EXPECT_EQ(last.body, c.body);
    // A missing header compares equal to "", so these cases check that the client adds no
    // Content-Type of its own, even for a PUT or PATCH with a body.
    EXPECT_EQ(last.Header("Content-Type"), c.content_type);
  }
  // One kept-alive connection served them all.
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClientTest, RedirectIsTheResult) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.status = 302, .headers = {{"Location", "/else"}}};
  });
  HttpClient client;
  base::Result<HttpResponse> resp =
      client.Do(base::Context(), HttpRequest{.url = server.url() + "/a"});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 302);
  // The handler answers every path with a redirect, so a client that followed Location would have
  // left at least a second request here.
  EXPECT_EQ(server.requests().size(), 1u);
}

// Each case must fail with exactly the given text. As the comparison is exact, it also keeps the
// token in the first two URLs out of the message.
TEST(HttpClientTest, Refusals) {
  HttpTestServer server([](const ReceivedRequest&) {
    // Twice the client's limit of 1024 bytes.
    return CannedResponse{.status = 200, .body = std::string(2048, 'b')};
  });
  HttpClient small(HttpClientOptions{.max_response_bytes = 1024});
  // In the injection case the CR LF would end the X-A line and start a header X-B that the caller
  // never set as such, so the value has to be refused rather than sent.
  struct Case {
    const char* label;
    HttpRequest req;
    const char* want;
  } cases[] = {
      {"too large", HttpRequest{.url = server.url() + "/?token=SECRET"},
       "http: response body exceeds 1024 bytes"},
      {"scheme", HttpRequest{.url = "ftp://127.0.0.1/?token=SECRET"},
       "http: unsupported protocol scheme"},
      {"header injection",
       HttpRequest{.url = server.url(), .headers = {{"X-A", "1\r\nX-B: 2"}}},
       "http: invalid header field value"},
      {"header name",
       HttpRequest{.url = server.url(), .headers = {{"X A", "1"}}},
       "http: invalid header field name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> resp = small.Do(base::Context(), c.req);
    EXPECT_EQ(resp.error().message(), c.want);
  }
}

// An explicit read_body_bytes takes the place of max_response_bytes. With a limit of 1024 and a
// body of 10000 bytes, asking for 4096 returns 4096, asking for 20000 returns the whole 10000, and
// asking for 0 returns an empty body, all without an error. Leaving the field out is different
// from 0: SendsTheRequestAsGiven does so and gets its body.
TEST(HttpClientTest, ReadBodyBytesCutsInsteadOfFailing) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.status = 503, .body = std::string(10000, 'b')};
  });
  HttpClient small(HttpClientOptions{.max_response_bytes = 1024});
  struct Case {
    const char* label;
    size_t read;
    size_t want;
  } cases[] = {{"cut", 4096, 4096}, {"whole", 20000, 10000}, {"none", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> resp = small.Do(
        base::Context(),
        HttpRequest{.url = server.url() + "/", .read_body_bytes = c.read});
    ASSERT_TRUE(resp.ok()) << resp.error().message();
    EXPECT_EQ(resp->status, 503);
    EXPECT_EQ(resp->body.size(), c.want);
  }
}

TEST(HttpClientTest, WithTimeoutSharesConnections) {
  HttpTestServer server([](const ReceivedRequest& r) {
    // Only /slow waits, and for five times the 200 ms that the quick client allows.
    return CannedResponse{
        .status = 200, .delay = milliseconds(r.target == "/slow" ? 1000 : 0)};
  });
  auto client = std::make_shared<HttpClient>();
  std::shared_ptr<HttpClient> quick = client->WithTimeout(milliseconds(200));
  EXPECT_EQ(quick->options().timeout, milliseconds(200));
  // WithTimeout must leave the client it is called on unchanged.
  EXPECT_EQ(client->options().timeout, milliseconds(0));
  ASSERT_TRUE(client->Do(base::Context(), {.url = server.url() + "/a"}).ok());
  // The view reuses the connection the first client left idle.
  ASSERT_TRUE(quick->Do(base::Context(), {.url = server.url() + "/b"}).ok());
  // Counted before the request to /slow, because a connection given up in the middle of a response
  // may have to be replaced.
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(quick->Do(base::Context(), {.url = server.url() + "/slow"})
                .error()
                .message(),
            "http: request timed out");
  // The view outlives the client it was made from.
  client.reset();
  EXPECT_TRUE(quick->Do(base::Context(), {.url = server.url() + "/c"}).ok());
}

// Checks that a thread gets its own earlier connection back even when another one is idle too. The
// first requests overlap and so open two connections; the second requests run one after the other,
// when both connections are free and a wrong choice would be possible.
TEST(HttpClientTest, ThreadsKeepTheirOwnConnections) {
  // The delay on the first requests holds one connection busy while the other thread sends, so
  // that they cannot share it.
  HttpTestServer server([](const ReceivedRequest& r) {
    return CannedResponse{
        .status = 200,
        .delay = milliseconds(r.target.ends_with("1") ? 200 : 0)};
  });
  HttpClient client;
  std::atomic<int> step{0};
  // Each worker adds one to step after each of its requests. Both first requests bring it to 2,
  // which releases the worker with turn 2; its second request makes it 3, which releases the
  // other.
  auto worker = [&](const std::string& name, int my_turn) {
    // Both first requests run at once, on two connections.
    EXPECT_TRUE(
        client.Do(base::Context(), {.url = server.url() + "/" + name + "1"})
            .ok());
    ++step;
    while (step.load() != my_turn) std::this_thread::yield();
    EXPECT_TRUE(
        client.Do(base::Context(), {.url = server.url() + "/" + name + "2"})
            .ok());
    ++step;
  };
  std::thread a(worker, "a", 2);
  std::thread b(worker, "b", 3);
  a.join();
  b.join();
  // The order in which the server records requests depends on thread timing, so they are looked up
  // by target. Connections are numbered from 1; a target that never arrived reads as 0 and cannot
  // match one that did.
  std::map<std::string, int> conn;
  for (const ReceivedRequest& r : server.requests()) {
    conn[r.target] = r.connection;
  }
  EXPECT_EQ(server.connections(), 2);
  EXPECT_NE(conn["/a1"], conn["/b1"]);
  EXPECT_EQ(conn["/a2"], conn["/a1"]);
  EXPECT_EQ(conn["/b2"], conn["/b1"]);
}

TEST(HttpClientTest, ErrorsNeverCarryTheURL) {
  // A port nobody listens on: bind one, then close it.
  int port;
  {
    // The inner scope matters: the destructor closes the listening socket, and that has to happen
    // before the client tries to connect.
    HttpTestServer gone(Ok);
    port = gone.port();
  }
  HttpClient client;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/w?token=SECRET";
  base::Result<HttpResponse> resp =
      client.Do(base::Context(), HttpRequest{.url = url});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().message().find("SECRET"), std::string::npos);
  EXPECT_EQ(resp.error().message().find("127.0.0.1"), std::string::npos);
}

TEST(HttpClientTest, DeadlinesAndCancellation) {
  // The delay outlasts every limit below. It does not hold up the end of the test, since the
  // server checks for its own shutdown every 10 ms while it waits.
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.status = 200, .delay = milliseconds(3000)};
  });
  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(200));
    base::Result<HttpResponse> resp =
        HttpClient().Do(ctx, HttpRequest{.url = server.url() + "/?token=S"});
    EXPECT_TRUE(resp.error().Is(base::ErrDeadlineExceeded))
        << resp.error().message();
    // The text differs from the one for the client's own timeout in the next block, so a caller
    // can tell which limit ran out.
    EXPECT_EQ(resp.error().message(), "http: context deadline exceeded");
  }
  {
    // The context has no deadline here, so only the client's option can end the request.
    HttpClient client(HttpClientOptions{.timeout = milliseconds(200)});
    base::Result<HttpResponse> resp =
        client.Do(base::Context(), HttpRequest{.url = server.url()});
    EXPECT_EQ(resp.error().message(), "http: request timed out");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    // Do blocks this thread, so the cancel has to come from another one. The thread holds its own
    // copy of the cancel function.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(milliseconds(100));
      cancel();
    });
    base::Result<HttpResponse> resp =
        HttpClient().Do(ctx, HttpRequest{.url = server.url()});
    // Joined before the block ends, because destroying a std::thread that is still joinable
    // terminates the process.
    canceller.join();
    EXPECT_TRUE(resp.error().Is(base::ErrCanceled)) << resp.error().message();
  }
}

// Builds the TLS settings of both ends from JSON members through TLS, with true as its second
// argument for the server and false for the client, so the tests cover the way from configuration
// to handshake.
class HttpClientTlsTest : public ::testing::Test {
 protected:
  HttpClientTlsTest() : pki_(testutil::MakePki(dir_.path())) {}

  SslCtx ServerCtx(bool require_client_cert) {
    base::json::Value config = base::json::Value::MakeObject();
    config.Set("tls_cert", base::json::Value(pki_.server_cert));
    config.Set("tls_key", base::json::Value(pki_.server_key));
    // Giving the server a CA is what makes it demand a client certificate; without one, clients
    // connect anonymously.
    if (require_client_cert) config.Set("tls_ca", base::json::Value(pki_.ca));
    base::Result<TlsSettings> s = TLS(config, true);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(NewSslCtx(*s)).value();
  }

  TlsSettings Client(
      std::initializer_list<std::pair<const char*, std::string>> members) {
    base::json::Value config = base::json::Value::MakeObject();
    for (const auto& m : members)
      config.Set(m.first, base::json::Value(m.second));
    base::Result<TlsSettings> s = TLS(config, false);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
  }

  // Must stay ahead of pki_: members are built in order of declaration, and the constructor hands
  // this directory's path to MakePki.
  testing::TempDir dir_;
  testutil::Pki pki_;
};

TEST_F(HttpClientTlsTest, VerifiesChainAndName) {
  // Declared before the server, which keeps only the raw pointer and uses it for each new
  // connection, so the context has to be destroyed after it.
  SslCtx ctx = ServerCtx(false);
  HttpTestServer server(Ok, ctx.get());
  const std::string port = std::to_string(server.port());
  // The sni column is compared only where ok is true. It is empty for a URL with an IP address, as
  // TLS allows only host names there, unless tls_server_name supplies one. That setting also
  // replaces the name checked against the certificate.
  struct Case {
    const char* label;
    TlsSettings tls;
    std::string url;
    bool ok;
    const char* sni;
  } cases[] = {
      {"trusted, by name", Client({{"tls_ca", pki_.ca}}),
       "https://localhost:" + port + "/x", true, "localhost"},
      {"trusted, by address", Client({{"tls_ca", pki_.ca}}),
       "https://127.0.0.1:" + port + "/x", true, ""},
      {"server name",
       Client({{"tls_ca", pki_.ca}, {"tls_server_name", "gateway.test"}}),
       "https://127.0.0.1:" + port + "/x?q=1", true, "gateway.test"},
      {"server name not in certificate",
       Client({{"tls_ca", pki_.ca}, {"tls_server_name", "other.test"}}),
       "https://127.0.0.1:" + port + "/x", false, ""},
      {"untrusted", Client({{"tls_ca", pki_.other_ca}}),
       "https://localhost:" + port + "/x", false, ""},
      {"system roots", TlsSettings(), "https://localhost:" + port + "/x", false,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The server's list grows from case to case, so each case is measured against the count before
    // it. A failed verification must add nothing: no request may be sent to a peer that was not
    // verified.
    const size_t before = server.requests().size();
    HttpClient client(HttpClientOptions{.tls = c.tls});
    base::Result<HttpResponse> resp =
        client.Do(base::Context(), HttpRequest{.url = c.url});
    EXPECT_EQ(resp.ok(), c.ok) << resp.error().message();
    const std::vector<ReceivedRequest> got = server.requests();
    ASSERT_EQ(got.size(), before + (c.ok ? 1 : 0));
    if (c.ok) {
      EXPECT_EQ(got.back().sni, c.sni);
      // The request names the host of the URL, whatever name was verified.
      EXPECT_EQ(got.back().Header("Host"),
                c.url.substr(8, c.url.find('/', 8) - 8));
      EXPECT_EQ(got.back().target, c.url.substr(c.url.find('/', 8)));
    }
  }
}

TEST_F(HttpClientTlsTest, ClientCertificate) {
  SslCtx ctx = ServerCtx(true);
  HttpTestServer server(Ok, ctx.get());
  const std::string url = server.url() + "/";
  HttpClient without(HttpClientOptions{.tls = Client({{"tls_ca", pki_.ca}})});
  // Both clients trust the server's CA and differ only in the certificate they present. In TLS 1.3
  // the client can finish its handshake before the server refuses it, so the test asks only that
  // Do fails, not at which step.
  EXPECT_FALSE(without.Do(base::Context(), HttpRequest{.url = url}).ok());
  HttpClient with(
      HttpClientOptions{.tls = Client({{"tls_ca", pki_.ca},
                                       {"tls_cert", pki_.client_cert},
                                       {"tls_key", pki_.client_key}})});
  base::Result<HttpResponse> resp =
      with.Do(base::Context(), HttpRequest{.url = url});
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
}

}  // namespace
}  // namespace quorvane::transport
