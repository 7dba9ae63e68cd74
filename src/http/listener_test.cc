/*
 * Starts listeners on a loopback port and drives them over real sockets, checking served requests,
 * body limits, streaming, deadlines, TLS, shutdown, connection caps and refused framing. A test
 * fills in ListenerOptions, starts the listener through the fixture, and then talks to it with
 * HttpClient when a well-formed exchange is enough, or with raw TCP when the exact bytes, their
 * timing or the closing of the connection matter. Handlers report what they saw in the reply, so
 * most checks are made from the client's side. Handlers run on other threads than the test body,
 * so state shared with them goes through atomics or a promise.
 */
#include "src/http/listener.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "src/base/io.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/test_pki.h"

namespace quorvane::http {
namespace {

using testing::HttpClient;
using testing::HttpClientOptions;
using testing::HttpRequest;
using testing::HttpResponse;

// Answers with what it saw of the request.
void Echo(Request& r, Response& w) {
  // What the handler saw goes back as reply headers, not in the body, so that it can be checked
  // for HEAD as well, whose reply carries no body.
  w.headers().Set("Content-Type", "text/plain");
  w.headers().Set("X-Method", r.method);
  w.headers().Set("X-Path", r.path);
  w.headers().Set("X-Query", r.raw_query);
  // The flag is looked at before the size: with a limit of 64, a body of 64 bytes reports "64" and
  // one of 65 reports "too large".
  w.headers().Set(
      "X-Body", r.body_too_large ? "too large" : std::to_string(r.body.size()));
  w.headers().Set("X-Tls", r.tls ? "yes" : "no");
  w.headers().Set("X-Verified", r.peer_verified ? "yes" : "no");
  // rfind with position 0 matches only at the start, so this is a prefix test; the client's port
  // after the colon differs from connection to connection and is left out.
  w.headers().Set("X-Remote-Loopback",
                  r.remote_addr.rfind("127.0.0.1:", 0) == 0 ? "yes" : "no");
  w.headers().Set("X-Host", r.host);
  w.WriteHeader(r.path == "/created" ? 201 : 200);
  w.Write("hello");
}

// Owns the I/O threads that a test's listeners run on. Listeners are locals of the test body, so
// they are destroyed, and thereby shut down, before io_ is, which is the order IoPool requires.
class ListenerTest : public ::testing::Test {
 protected:
  // Fills in a free loopback port and the Echo handler where the options leave them empty. A
  // failed start is recorded as a test failure and returned as null, so callers assert on the
  // pointer before they use it.
  std::unique_ptr<Listener> StartListener(ListenerOptions opts) {
    if (opts.address.empty()) opts.address = "127.0.0.1:0";
    if (!opts.handler) opts.handler = Echo;
    auto l = Listener::Start(io_, std::move(opts));
    EXPECT_TRUE(l.ok()) << l.error().message();
    return l.ok() ? std::move(*l) : nullptr;
  }
  // Built from the bound address rather than the requested one, because port 0 is replaced by a
  // real port only once the listener has started.
  static std::string Base(const Listener& l, bool tls = false) {
    return std::string(tls ? "https://" : "http://") + l.address();
  }

  IoPool io_{2};
};

// Runs one table of requests through Echo and compares each reply header with what the handler
// should have seen. The limit of 64 is chosen so that the 64 and 65 byte bodies fall on either
// side of it.
TEST_F(ListenerTest, ServesRequests) {
  ListenerOptions opts;
  opts.max_body_bytes = 64;
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  HttpClient client(Base(*l));
  struct Case {
    const char* label;
    HttpRequest req;
    int status;
    const char* path;
    const char* query;
    const char* body;
    const char* reply;
  } cases[] = {
      {"GET",
       {"GET", "/a/b?x=1&y=%20", {}, ""},
       200,
       "/a/b",
       "x=1&y=%20",
       "0",
       "hello"},
      {"path decoded",
       {"GET", "/a%2Fb/%61", {}, ""},
       200,
       "/a/b/a",
       "",
       "0",
       "hello"},
      {"status of the handler",
       {"POST", "/created", {}, "{}"},
       201,
       "/created",
       "",
       "2",
       "hello"},
      {"body within the limit",
       {"PUT", "/x", {}, std::string(64, 'a')},
       200,
       "/x",
       "",
       "64",
       "hello"},
      {"body over the limit",
       {"PUT", "/x", {}, std::string(65, 'a')},
       200,
       "/x",
       "",
       "too large",
       "hello"},
      {"expect continue",
       {"POST", "/x", {{"Expect", "100-continue"}}, std::string(10, 'b')},
       200,
       "/x",
       "",
       "10",
       "hello"},
      {"HEAD has no body", {"HEAD", "/h", {}, ""}, 200, "/h", "", "0", ""},
      {"dot segments reach the handler as sent",
       {"GET", "/a/../b", {}, ""},
       200,
       "/a/../b",
       "",
       "0",
       "hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> r = client.Do(c.req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->Header("X-Method"), c.req.method);
    EXPECT_EQ(r->Header("X-Path"), c.path);
    EXPECT_EQ(r->Header("X-Query"), c.query);
    EXPECT_EQ(r->Header("X-Body"), c.body);
    EXPECT_EQ(r->Header("X-Tls"), "no");
    EXPECT_EQ(r->Header("X-Remote-Loopback"), "yes");
    EXPECT_EQ(r->Header("X-Host"), l->address());
    EXPECT_EQ(r->body, c.reply);
    // Holds for HEAD too: the reply states the 5 bytes of "hello" that a GET would get, although
    // its body is empty.
    EXPECT_EQ(r->Header("Content-Length"), "5");
  }
}

// One raw exchange over TCP: sends `data`, returns all it reads until the
// server closes (or 5 s pass).
std::string RawExchange(int port, const std::string& data,
                        bool half_close = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The failure is returned as ordinary text; it starts with no status line, so a check for an
  // HTTP prefix fails and prints it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  // Bounds each read, so a server that keeps the connection open ends the loop after five seconds
  // instead of hanging the test. Callers that need proof that the server closed also check that
  // less than four seconds went by.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, data.data(), data.size());
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is the server's close, a negative value a timeout or a reset; in each case what arrived
    // before it is returned.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads a streamed body whole and answers with its size or the read error.
void ReadStreamed(Request& r, Response& w) {
  // A request without a body has no stream, even on a listener that streams, so the pointer has to
  // be tested before it is read.
  if (r.body_stream == nullptr) {
    w.Write("none");
    return;
  }
  // The 8 MiB bound is no lower than any limit the tests give their listeners, so an over-long
  // body is stopped by the listener's own limit.
  base::Result<std::string> body = base::ReadAtMost(*r.body_stream, 8 << 20);
  w.Write(body.ok() ? std::to_string(body->size()) : body.error().message());
}

// Covers a streamed body at and past the limit, chunked and absent. Unlike a buffered body, one
// past the limit still reaches the handler unmarked: 1001 bytes against a limit of 1000 show up as
// a failed read, whose message becomes the reply.
TEST_F(ListenerTest, StreamedBodies) {
  ListenerOptions opts;
  opts.stream_body = true;
  opts.max_body_bytes = 1000;
  opts.handler = [](Request& r, Response& w) {
    // Refused before any read: the body is never waited for.
    if (r.path == "/refuse") return WriteError(w, "no", 401);
    ReadStreamed(r, w);
  };
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  HttpClient client(Base(*l));
  struct Case {
    const char* label;
    HttpRequest req;
    const char* reply;
  } cases[] = {
      {"at the limit", {"POST", "/", {}, std::string(1000, 'a')}, "1000"},
      {"past the limit",
       {"POST", "/", {}, std::string(1001, 'a')},
       "http: request body too large"},
      {"chunked",
       {"POST", "/", {{"Transfer-Encoding", "chunked"}}, std::string(900, 'c')},
       "900"},
      {"no body", {"POST", "/", {}, ""}, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> got = client.Do(c.req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, c.reply);
  }

  // A refusal goes out before the body, which the client holds back until
  // "100 Continue" (never sent here), and the connection ends after it.
  auto conn = testing::TcpConn::Dial(l->port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE((*conn)->Send(
      "POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n"
      "Expect: 100-continue\r\n\r\n"));
  // The read ends when the server closes. Had the listener waited for the 500 promised bytes,
  // which are never sent, no 401 would have come back in this time.
  const std::string got = (*conn)->ReadAll(std::chrono::seconds(5));
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;
  EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
}

// Beast's request parser has a default body limit of 1 MiB, so a configured limit above that works
// only if it is passed on to the parser. A body of 3 MiB under a limit of 4 MiB lies between the
// two, and is tried both buffered and streamed.
TEST_F(ListenerTest, BodiesAboveOneMegabyteWithinTheLimit) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    ListenerOptions opts;
    opts.stream_body = stream;
    opts.max_body_bytes = size_t{4} << 20;
    opts.handler = [](Request& r, Response& w) {
      if (r.body_stream != nullptr) return ReadStreamed(r, w);
      w.Write(std::to_string(r.body.size()));
    };
    auto l = StartListener(std::move(opts));
    ASSERT_NE(l, nullptr);
    base::Result<HttpResponse> got = HttpClient(Base(*l)).Do(
        {"POST", "/", {}, std::string(size_t{3} << 20, 'b')});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::to_string(size_t{3} << 20));
  }
}

TEST_F(ListenerTest, InterruptEndsABodyReadAtOnce) {
  // Carries the stream from the handler's thread to the test's. The shared pointer keeps the
  // stream object alive after the request has ended, which the last Interrupt below depends on.
  std::promise<std::shared_ptr<BodyStream>> reading;
  ListenerOptions opts;
  opts.stream_body = true;
  opts.handler = [&reading](Request& r, Response& w) {
    char first[10];
    // The client sends exactly ten bytes of the body, so this read can be satisfied and the next
    // one has to wait for data that never comes.
    base::Result<size_t> n = r.body_stream->Read(first, sizeof first);
    ASSERT_TRUE(n.ok());
    // Set only after a successful read, so the test thread cannot interrupt before the handler has
    // begun on the body.
    reading.set_value(r.body_stream);
    ReadStreamed(r, w);
  };
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  auto conn = testing::TcpConn::Dial(l->port());
  ASSERT_TRUE(conn.ok());
  // Ten bytes of a hundred, then the sender stalls.
  ASSERT_TRUE(
      (*conn)->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n"
                    "0123456789"));
  std::shared_ptr<BodyStream> body = reading.get_future().get();
  // Let the handler block in its next read, then cut it from this thread.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  body->Interrupt();
  const std::string got = (*conn)->ReadAll(std::chrono::seconds(5));
  // The default read timeout is 60 seconds and ReadAll gives up after five, so finishing within
  // four means the interrupt ended the read and the connection closed after the reply.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  EXPECT_NE(got.find("http: request body read interrupted"), std::string::npos)
      << got;
  // Once the request is over an interrupt does nothing.
  body->Interrupt();
}

// Sends one body in three pieces, once with a length and once chunked, and checks that the handler
// gets it joined, then sees a steady end of the stream, then an error after an interrupt.
TEST_F(ListenerTest, StreamedBodyInPiecesThenItsEnd) {
  ListenerOptions opts;
  opts.stream_body = true;
  opts.handler = [](Request& r, Response& w) {
    base::Result<std::string> body = base::ReadAtMost(*r.body_stream, 1 << 20);
    ASSERT_TRUE(body.ok()) << body.error().message();
    // Past the end: nothing more, every time, until an interrupt.
    char more[8];
    // At the end of the body a read succeeds with a size of 0, and does so again when repeated;
    // after Interrupt the same read fails, although the whole body has already been delivered.
    base::Result<size_t> again = r.body_stream->Read(more, sizeof more);
    base::Result<size_t> twice = r.body_stream->Read(more, sizeof more);
    r.body_stream->Interrupt();
    base::Result<size_t> cut = r.body_stream->Read(more, sizeof more);
    w.Write(*body + "|" + (again.ok() ? std::to_string(*again) : "error") +
            "|" + (twice.ok() ? std::to_string(*twice) : "error") + "|" +
            (cut.ok() ? std::to_string(*cut) : cut.error().message()));
  };
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    auto conn = testing::TcpConn::Dial(l->port());
    ASSERT_TRUE(conn.ok());
    // Both forms carry the same 18 bytes: "first" is 5, "-second" 7 and "-third" 6, which are also
    // the chunk sizes. "Connection: close" makes the server end the connection after the reply, so
    // ReadAll need not wait out the idle timeout.
    const std::vector<std::string> pieces =
        chunked ? std::vector<std::string>{"POST / HTTP/1.1\r\nHost: x\r\n"
                                           "Transfer-Encoding: chunked\r\n"
                                           "Connection: close\r\n\r\n"
                                           "5\r\nfirst\r\n",
                                           "7\r\n-second\r\n", "6\r\n-third\r\n0\r\n\r\n"}
                : std::vector<std::string>{"POST / HTTP/1.1\r\nHost: x\r\n"
                                           "Content-Length: 18\r\n"
                                           "Connection: close\r\n\r\nfirst",
                                           "-second", "-third"};
    for (const std::string& piece : pieces) {
      ASSERT_TRUE((*conn)->Send(piece));
      // The pause lets each piece reach the server by itself, so the handler's reads have to wait
      // between pieces instead of finding the whole body buffered.
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    const std::string got = (*conn)->ReadAll(std::chrono::seconds(5));
    EXPECT_NE(got.find("first-second-third|0|0|http: request body read "
                       "interrupted"),
              std::string::npos)
        << got;
  }
}

// Sends requests that are malformed or never completed and checks both the answer and that the
// server closes by itself. The limits are set small so that a header field of 1000 bytes exceeds
// them and the deadlines pass within a fraction of a second.
TEST_F(ListenerTest, MalformedRequestsAndDeadlines) {
  ListenerOptions opts;
  opts.max_header_bytes = 512;
  opts.read_header_timeout = std::chrono::milliseconds(200);
  // Ends two of the cases: the body that stops after 3 of its 10 bytes, and the kept-alive
  // connection that stays idle after its reply.
  opts.read_timeout = std::chrono::milliseconds(400);
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  struct Case {
    const char* label;
    std::string send;
    const char* want_prefix;  // of what the server answers
  } cases[] = {
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"not a request line", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"headers too long",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {"header never finished", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"body never finished",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"keep-alive, then idle until closed",
       "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto start = std::chrono::steady_clock::now();
    std::string got = RawExchange(l->port(), c.send);
    // An empty wanted prefix matches any answer, so for the two unfinished requests only the time
    // until the close is checked.
    EXPECT_EQ(got.rfind(c.want_prefix, 0), 0u) << got.substr(0, 80);
    // Every case ends with the server closing, well before the client's own
    // five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(4));
  }
}

// Client certificates are optional but not ignored: without one the request is served as
// unverified, with one from the configured CA it is verified, and one from another CA makes the
// request fail rather than count as unverified. The last case gives the client no CA, so the
// refusal is on its side.
TEST_F(ListenerTest, TlsWithOptionalClientCertificates) {
  testing::TestPki pki;
  ListenerOptions opts;
  opts.tls =
      TlsOptions{pki.server_cert_file(), pki.server_key_file(), pki.ca_file()};
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  struct Case {
    const char* label;
    HttpClientOptions client;
    bool connects;
    const char* verified;
  } cases[] = {
      {"no client certificate", {pki.ca_file(), "", ""}, true, "no"},
      {"trusted client certificate",
       {pki.ca_file(), pki.client_cert_file(), pki.client_key_file()},
       true,
       "yes"},
      {"client certificate of another CA",
       {pki.ca_file(), pki.stranger_cert_file(), pki.stranger_key_file()},
       false,
       ""},
      {"server not trusted by the client", {"", "", ""}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HttpClient client(Base(*l, true), c.client);
    base::Result<HttpResponse> r = client.Get("/x");
    ASSERT_EQ(r.ok(), c.connects) << (r.ok() ? "" : r.error().message());
    // A case that is expected to fail has no reply whose headers could be checked.
    if (!r.ok()) continue;
    EXPECT_EQ(r->Header("X-Tls"), "yes");
    EXPECT_EQ(r->Header("X-Verified"), c.verified);
  }
}

// The first listener stays alive through the test, because its hold on the port is what makes the
// second bind fail. The message is checked as well, so that a failure for another reason does not
// pass.
TEST_F(ListenerTest, StartFailures) {
  auto first = StartListener({});
  ASSERT_NE(first, nullptr);
  ListenerOptions taken;
  taken.address = first->address();
  taken.handler = Echo;
  auto again = Listener::Start(io_, std::move(taken));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().message().find("bind: address already in use"),
            std::string::npos)
      << again.error().message();

  // Address and handler are valid here, which leaves the missing certificate files as the reason
  // for the failure.
  ListenerOptions no_cert;
  no_cert.address = "127.0.0.1:0";
  no_cert.handler = Echo;
  no_cert.tls = TlsOptions{"/nonexistent/cert.pem", "/nonexistent/key.pem"};
  EXPECT_FALSE(Listener::Start(io_, std::move(no_cert)).ok());
}

// Covers both ends of a shutdown: a request that finishes within the grace time gets its full
// reply, and one that outlasts it has its context cancelled. One handler serves both listeners,
// with the path choosing the behaviour.
TEST_F(ListenerTest, ShutdownLetsRequestsFinishThenCutsThemOff) {
  std::atomic<int> entered{0};
  std::atomic<bool> release{false};
  // Written by the handler of /stuck with the result of its wait. Shutdown returns only after the
  // handlers have ended, so the value is settled when the test reads it.
  std::atomic<bool> saw_cancel{false};
  Handler handler = [&](Request& r, Response& w) {
    ++entered;
    if (r.path == "/slow") {
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (r.path == "/stuck") {
      // Ends only when the listener gives up on it.
      saw_cancel = r.ctx.Wait(std::chrono::seconds(10));
    }
    w.Write("done");
  };
  auto l = StartListener(ListenerOptions{.address = "", .handler = handler});
  ASSERT_NE(l, nullptr);
  HttpClient client(Base(*l));

  // A request in progress finishes within the grace time.
  base::Result<HttpResponse> slow = base::Error::New("not run");
  std::thread t([&] { slow = client.Get("/slow"); });
  // Shutdown must not begin before the handler runs; otherwise the acceptor could close before the
  // slow request was taken, and there would be nothing in progress to wait for.
  while (entered == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Runs on its own thread because Shutdown blocks until /slow returns, and that happens only when
  // this thread sets release further down.
  std::thread stopper([&] { l->Shutdown(std::chrono::seconds(10)); });
  // No new connection is taken meanwhile: once the stopper got to close
  // the acceptor (a loaded machine may take a while to run it), requests
  // fail while the slow one still runs.
  EXPECT_TRUE(testing::PollUntil([&] { return !client.Get("/other").ok(); }));
  // Comes after new requests have been seen to fail, which shows that the listener stopped
  // accepting while a request was still running.
  release = true;
  t.join();
  stopper.join();
  ASSERT_TRUE(slow.ok()) << slow.error().message();
  EXPECT_EQ(slow->body, "done");
  // A reply finished during shutdown tells the client not to reuse the connection.
  EXPECT_EQ(slow->Header("Connection"), "close");
  EXPECT_TRUE(l->Wait().Is(ErrServerClosed));

  // A request that outlives the grace time sees its context cancelled.
  entered = 0;
  auto l2 = StartListener(
      ListenerOptions{.address = "127.0.0.1:0", .handler = handler});
  ASSERT_NE(l2, nullptr);
  HttpClient client2(Base(*l2));
  // The result is dropped, since the connection may be closed before a reply gets through; what
  // counts is what the handler saw.
  std::thread t2([&] { (void)client2.Get("/stuck"); });
  while (entered == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The grace time of 50 ms is far shorter than the handler's wait of up to ten seconds, so the
  // listener has to cancel the context for the wait to end early.
  l2->Shutdown(std::chrono::milliseconds(50));
  t2.join();
  EXPECT_TRUE(saw_cancel);
}

// Requests picked to be served inline are answered while every handler
// thread is taken.
TEST_F(ListenerTest, InlineRequestsDoNotWaitForAHandlerThread) {
  std::atomic<bool> release{false};
  std::atomic<int> entered{0};
  Handler handler = [&](Request& r, Response& w) {
    if (r.path == "/slow") {
      ++entered;
      while (!release)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    w.Write(r.path);
  };
  ListenerOptions opts{.address = "", .handler = handler};
  // With a single handler thread, /slow alone takes up all of them, and any other request sent to
  // a handler thread would queue behind it.
  opts.handler_threads = 1;
  opts.serve_inline = [](const Request& r) { return r.path != "/slow"; };
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  HttpClient client(Base(*l));

  base::Result<HttpResponse> slow = base::Error::New("not run");
  std::thread t([&] { slow = client.Get("/slow"); });
  while (entered == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // release is set only after this call returns, so a /fast that needed the handler thread could
  // not be answered while /slow held it.
  auto fast = client.Get("/fast");
  // Release and join come before the assertions: an assertion that returned early would destroy a
  // joinable std::thread, which ends the process.
  release = true;
  t.join();
  ASSERT_TRUE(fast.ok()) << fast.error().message();
  EXPECT_EQ(fast->body, "/fast");
  ASSERT_TRUE(slow.ok());
  EXPECT_EQ(slow->body, "/slow");
}

// Descriptors this process holds.
int OpenDescriptors() {
  // Iterating the directory opens a descriptor of its own, which is counted too; it is part of
  // each count alike and cancels out when two are compared.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Fields longer than the 64 KiB a parsed field can hold, in the header or
// in a chunked body's trailer, are refused and their connection ends: the
// handler of a streamed body sees its read fail, and nothing is left open.
TEST_F(ListenerTest, FieldsTooLongForTheParserEndTheirConnection) {
  // Longer than 64 KiB but well below the default header limit of 1 MiB, so it is the length of
  // the single field that gets the request refused, not the size of the header.
  const std::string big(70000, 'v');
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    std::atomic<int> handled{0};
    ListenerOptions opts;
    opts.stream_body = stream;
    opts.handler = [&handled](Request& r, Response& w) {
      ++handled;
      if (r.body_stream != nullptr) return ReadStreamed(r, w);
      w.Write(std::to_string(r.body.size()));
    };
    auto l = StartListener(std::move(opts));
    ASSERT_NE(l, nullptr);
    // Taken once the listener is running, so its own descriptors are part of the baseline.
    const int before = OpenDescriptors();
    // Repeated so that a descriptor lost per connection would add up to 40, far beyond the one
    // extra that the check below allows.
    for (int i = 0; i < 40; ++i) {
      const std::string got = RawExchange(
          l->port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n");
      ASSERT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got.substr(0, 80);
    }
    EXPECT_EQ(handled, 0);
    // The header and the five body bytes are valid; the oversized field comes after the last
    // chunk, so the fault shows only once the body has been read.
    const std::string trailer =
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n0\r\nX-Big: " +
        big + "\r\n\r\n";
    for (int i = 0; i < 16; ++i) {
      const std::string got = RawExchange(l->port(), trailer);
      // A streaming handler is already running when the trailer is met, so the error reaches it
      // through its read and ends up in its reply. Without streaming the body is read before the
      // handler starts, so the listener answers 431 itself.
      if (stream) {
        // The handler answers what its read said; the connection ends.
        ASSERT_NE(got.find("header limit exceeded"), std::string::npos)
            << got.substr(0, 200);
        ASSERT_NE(got.find("Connection: close"), std::string::npos);
      } else {
        ASSERT_EQ(got.rfind("HTTP/1.1 431", 0), 0u) << got.substr(0, 80);
      }
    }
    EXPECT_EQ(handled, stream ? 16 : 0);
    // The refusals must not harm the listener: an ordinary body of five bytes is still served, and
    // both kinds of handler answer "5".
    base::Result<HttpResponse> ok =
        HttpClient(Base(*l)).Do({"POST", "/", {}, "12345"});
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    EXPECT_EQ(ok->body, "5");
    // Polled because the server closes its sockets on its own threads, possibly a little after the
    // client has seen the end.
    EXPECT_TRUE(testing::PollUntil([&] {
      return OpenDescriptors() <= before + 1;
    })) << OpenDescriptors()
        << " open, " << before << " before";
    const auto start = std::chrono::steady_clock::now();
    // A connection or handler still counted as in progress would hold this up for the full five
    // seconds of grace; returning within four shows that none was left.
    l->Shutdown(std::chrono::seconds(5));
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::seconds(4));
  }
}

// A body whose framing another reader could take otherwise is refused
// before any handler runs, and what follows it is never run as a request.
TEST_F(ListenerTest, TransferEncodingOtherThanChunkedIsRefused) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "streamed" : "buffered");
    std::atomic<int> handled{0};
    ListenerOptions opts;
    opts.stream_body = stream;
    opts.handler = [&handled](Request& r, Response& w) {
      ++handled;
      if (r.body_stream != nullptr) return ReadStreamed(r, w);
      w.Write(std::to_string(r.body.size()));
    };
    auto l = StartListener(std::move(opts));
    ASSERT_NE(l, nullptr);
    // Read as chunked, this is a complete body of "hello" followed by a second request. With
    // "Content-Length: 5" the body would instead be "5", CR, LF, "he", and the rest would be
    // parsed as something else, hence the refusal of requests that carry both fields.
    const std::string smuggled =
        "5\r\nhello\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
      const char* label;
      std::string head;
    } cases[] = {
        {"xchunked", "Transfer-Encoding: xchunked\r\n"},
        {"chunked, identity", "Transfer-Encoding: chunked, identity\r\n"},
        {"identity, chunked", "Transfer-Encoding: identity, chunked\r\n"},
        {"two fields",
         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"with a length",
         "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"},
        {"gzip", "Transfer-Encoding: gzip\r\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.label);
      const std::string got =
          RawExchange(l->port(), "POST / HTTP/1.1\r\nHost: x\r\n" + c.head +
                                     "\r\n" + smuggled);
      EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 80);
      // The search starts at position 1 to pass over the first status line; another match would be
      // a second reply, meaning the bytes after the refused request had been taken as a request.
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    }
    // Chunked coding came with HTTP/1.1, so a 1.0 request that names it is refused even though the
    // field itself is well formed. The answer carries the request's version.
    const std::string old = RawExchange(
        l->port(),
        "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled);
    EXPECT_EQ(old.rfind("HTTP/1.0 400", 0), 0u) << old.substr(0, 80);
    // Checked before the bad chunks below, because with streaming those do reach the handler.
    EXPECT_EQ(handled, 0);

    // Bad chunk framing: 400 from the listener, or a failed read for the
    // handler that streams it; the connection ends either way.
    for (const std::string& bad : {std::string("zz\r\nhello\r\n0\r\n\r\n"),
                                   std::string("5\r\nhelloXX0\r\n\r\n")}) {
      // In the first body "zz" is no hexadecimal chunk size; in the second the chunk of 5 is
      // followed by "XX" where its CR LF belongs. Once framing is lost the start of the next
      // request is unknown, so /next must get no reply.
      const std::string got = RawExchange(
          l->port(),
          "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
              bad + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
      if (stream) {
        EXPECT_NE(got.find("http: read request body: bad chunk"),
                  std::string::npos)
            << got;
      } else {
        EXPECT_EQ(got.rfind("HTTP/1.1 400", 0), 0u) << got.substr(0, 80);
      }
      EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
    }
  }
}

// Past the cap a connection is answered 503 and closed before it is read;
// one that closes makes room for the next.
TEST_F(ListenerTest, ConnectionsPastTheCapAreRefused) {
  ListenerOptions opts;
  opts.max_connections = 3;
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  // One connection kept alive across requests, two idle.
  auto kept = testing::TcpConn::Dial(l->port());
  ASSERT_TRUE(kept.ok());
  auto exchange = [&] {
    if (!(*kept)->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) return false;
    // The connection stays open after the reply, so this read ends by its 300 ms limit and not by
    // a close.
    const std::string got = (*kept)->ReadAll(std::chrono::milliseconds(300));
    return got.rfind("HTTP/1.1 200", 0) == 0;
  };
  ASSERT_TRUE(exchange());
  // Keeps the idle connections open for as long as they are in the vector; together with the
  // kept-alive one they fill the cap of 3.
  std::vector<std::unique_ptr<testing::TcpConn>> idle;
  for (int i = 0; i < 2; ++i) {
    auto c = testing::TcpConn::Dial(l->port());
    ASSERT_TRUE(c.ok());
    idle.push_back(std::move(*c));
  }
  // The cap is checked when a connection is taken; let both be taken. The
  // refusal comes unasked (a request sent meanwhile would meet a reset).
  std::string refused;
  // Until both idle connections have been counted, a probe may itself be taken as one of the
  // three. It then reads nothing, closes when it goes out of scope, and the next attempt tries
  // again.
  ASSERT_TRUE(testing::PollUntil([&] {
    auto c = testing::TcpConn::Dial(l->port());
    refused = c.ok() ? (*c)->ReadAll(std::chrono::seconds(1)) : "";
    return refused.rfind("HTTP/1.1 503", 0) == 0;
  })) << refused;
  EXPECT_NE(refused.find("too many connections"), std::string::npos);
  // The kept-alive connection goes on being served.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(exchange());
  // Dropping the client object closes its connection. The listener notices that in its own time,
  // so the request that should now fit is retried until it is served.
  idle.pop_back();
  std::string served;
  EXPECT_TRUE(testing::PollUntil([&] {
    served = RawExchange(l->port(),
                         "GET / HTTP/1.1\r\nHost: x\r\n"
                         "Connection: close\r\n\r\n");
    return served.rfind("HTTP/1.1 200", 0) == 0;
  })) << served;
}

// A request the listener reads whole before its handler runs, although
// the listener streams the others: its own limit, and "100 Continue"
// before the read as usual.
TEST_F(ListenerTest, BodiesReadFirstByRequest) {
  ListenerOptions opts;
  opts.stream_body = true;
  opts.max_body_bytes = 1000;
  // Returns 10 for /small, which has its body read whole up to ten bytes; 0 for other paths leaves
  // them streamed under the general limit of 1000.
  opts.read_body_first = [](const Request& r) -> size_t {
    return r.path == "/small" ? 10 : 0;
  };
  opts.handler = [](Request& r, Response& w) {
    if (r.body_stream != nullptr) return ReadStreamed(r, w);
    // The "read:" prefix tells a body that was read first from a streamed one, which is answered
    // with its size alone. Eleven bytes to /small give "too large" although the listener's own
    // limit is 1000, while 500 bytes to /other pass.
    w.Write(r.body_too_large ? "too large" : "read:" + r.body);
  };
  auto l = StartListener(std::move(opts));
  ASSERT_NE(l, nullptr);
  HttpClient client(Base(*l));
  struct Case {
    const char* label;
    HttpRequest req;
    const char* reply;
  } cases[] = {
      {"read first", {"POST", "/small", {}, "0123456789"}, "read:0123456789"},
      {"read first, too long",
       {"POST", "/small", {}, "0123456789a"},
       "too large"},
      {"read first, with continue",
       {"POST", "/small", {{"Expect", "100-continue"}}, "abc"},
       "read:abc"},
      {"streamed", {"POST", "/other", {}, std::string(500, 'a')}, "500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<HttpResponse> got = client.Do(c.req);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->body, c.reply);
  }
}

}  // namespace
}  // namespace quorvane::http
