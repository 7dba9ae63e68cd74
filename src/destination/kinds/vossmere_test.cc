/*
 * Checks the gateway kind at two levels. GatewayRequest is called alone to compare finished URLs
 * and its errors, with no network involved. PostWith runs against an in-process HTTP server, which
 * records what was posted and answers with chosen statuses, and once against a port that nobody
 * serves any more. LogBody and Gateway supply the batch and the destination, whose token is "T"
 * unless a test changes it.
 */
#include "src/destination/kinds/vossmere.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/transport/testutil/gzip_test_util.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::destination::kinds::vossmere {
namespace {

// A branch body of `n` log points.
std::string LogBody(int n) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "log";
    pb.fields = {point::NewKV("message", "line " + std::to_string(i)),
                 point::NewKV("n", int64_t{i})};
    // Times differ by one per point, so the third point of a batch ends in ...002, which
    // RequestAsPosted checks after decoding.
    pb.time = 1700000000000000000 + i;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

using transport::testutil::CannedResponse;
using transport::testutil::Gunzip;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// An empty `config_json` skips parsing and leaves the config as constructed. Other text must be
// valid JSON, because the parse result is used unchecked.
model::Destination Gateway(std::string url, const char* config_json = "") {
  model::Destination d;
  d.id = "gw";
  d.name = "gateway";
  d.url = std::move(url);
  d.token = "T";
  if (config_json[0] != '\0') {
    d.config = std::move(base::json::Parse(config_json)).value();
  }
  return d;
}

// Posts the same batch with and without custom headers and inspects the request as the server
// received it.
TEST(GatewayTest, RequestAsPosted) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.status = 200, .body = "ok"};
  });
  struct Case {
    const char* label;
    const char* config;
    const char* user_agent;
    const char* extra;  // X-Extra, "" when absent
  } cases[] = {
      {"defaults", "", "quorvane/0.1.0", ""},
      {"headers member replaces the user agent",
       R"({"headers":{"user-agent":"custom/1","X-Num":5,"x-extra":"e"}})",
       "custom/1", "e"},
  };
  const std::string body = LogBody(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    transport::HttpClient client;
    const destination::SendResult r =
        PostWith(base::Context(), "execution_log", body, client,
                 Gateway(server.url() + "/base/", c.config));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    // The server outlives the loop and collects requests from both cases, so the last one belongs
    // to the current case.
    const ReceivedRequest got = server.requests().back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/base/v1/write/siem_logging?token=T");
    EXPECT_EQ(got.Header("Content-Type"),
              "application/protobuf; proto=com.vendelor.Point");
    EXPECT_EQ(got.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(got.Header("User-Agent"), c.user_agent);
    EXPECT_EQ(got.Header("X-Extra"), c.extra);
    // X-Num is the number 5 in the config, and members that aren't strings are skipped.
    EXPECT_FALSE(got.HasHeader("X-Num"));
    // Unzipping must give back the exact input bytes; the decoding below then shows that they
    // still form a valid point list.
    EXPECT_EQ(Gunzip(got.body), body);
    point::PBPoints sent;
    ASSERT_TRUE(sent.Unmarshal(Gunzip(got.body)).ok());
    ASSERT_EQ(sent.arr.size(), 3u);
    EXPECT_EQ(sent.arr[2].name, "log");
    EXPECT_EQ(sent.arr[2].time, 1700000000000000002);
  }
}

TEST(GatewayTest, URLs) {
  struct Case {
    const char* label;
    const char* url;
    const char* category;
    const char* want;
  } cases[] = {
      {"base path", "http://h/base/", "execution_log",
       "http://h/base/v1/write/siem_logging?token=T"},
      {"no path", "https://h:8443", "metric",
       "https://h:8443/v1/write/metric?token=T"},
      {"slashes", "http://h/a//", "llm",
       "http://h/a/v1/write/langfuse-v2?token=T"},
      {"empty category", "http://h", "", "http://h/v1/write/logging?token=T"},
      {"own query kept, token replaced, keys sorted",
       "http://h/p?z=1&token=old&a=2", "rum",
       "http://h/p/v1/write/rum?a=2&token=T&z=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<transport::HttpRequest> req =
        GatewayRequest(c.category, Gateway(c.url));
    ASSERT_TRUE(req.ok()) << req.error().message();
    EXPECT_EQ(req->url, c.want);
  }
  // An empty token is no error here: the parameter stays, with an empty value.
  model::Destination empty_token = Gateway("http://h/");
  empty_token.token.clear();
  EXPECT_EQ(GatewayRequest("logging", empty_token)->url,
            "http://h/v1/write/logging?token=");
  EXPECT_EQ(GatewayRequest("metrics", Gateway("http://h")).error().message(),
            "不支持的数据类型 \"metrics\"");
  // "%zz" is not a valid percent escape, so parsing fails. The exact match on the fixed text shows
  // that "token=S" from the URL does not leak into the error.
  const base::Error bad =
      GatewayRequest("logging", Gateway("http://h/%zz?token=S")).error();
  EXPECT_EQ(bad.message(), "目标 URL 无效");
}

TEST(GatewayTest, OutcomeByStatus) {
  int status = 0;
  // The handler reads `status` by reference, so each case must set it before its PostWith call.
  HttpTestServer server([&status](const ReceivedRequest&) {
    // A long answer, of which only the start is read (204 has no body).
    return CannedResponse{.status = status,
                          .headers = {{"Location", "/elsewhere"}},
                          .body = std::string(status == 204 ? 0 : 100000, 'x')};
  });
  struct Case {
    int status;
    bool error;
    bool permanent;
    bool auth;
  } cases[] = {
      {200, false, false, false}, {204, false, false, false},
      {413, false, false, false}, {302, true, false, false},
      {400, true, true, false},   {404, true, true, false},
      {401, true, false, true},   {403, true, false, true},
      {408, true, false, false},  {429, true, false, false},
      {500, true, false, false},  {503, true, false, false},
  };
  transport::HttpClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    status = c.status;
    const destination::SendResult r = PostWith(
        base::Context(), "logging", LogBody(1), client, Gateway(server.url()));
    EXPECT_EQ(r.status, c.status);
    if (!c.error) {
      EXPECT_TRUE(r.error.ok()) << r.error.message();
      // Success cases, 413 among them, carry no delivery error to examine.
      continue;
    }
    EXPECT_EQ(r.error.message(), "Vossmere HTTP " + std::to_string(c.status));
    // The flags exist only on a delivery error, so the null check must come before they are read.
    const destination::Error* e = destination::AsError(r.error);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->auth, c.auth);
    EXPECT_EQ(e->retry_after.count(), 0);
  }
  // A redirect is the answer: nothing followed it.
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(GatewayTest, NoAnswer) {
  int port;
  {
    // The inner scope destroys the server, leaving a port number that was just valid but has no
    // listener, so the connection fails.
    HttpTestServer gone(
        [](const ReceivedRequest&) { return CannedResponse{}; });
    port = gone.port();
  }
  transport::HttpClient client;
  model::Destination d =
      Gateway("http://127.0.0.1:" + std::to_string(port) + "/base/");
  // Secrets sit in both the query token and a header; the exact message below proves that neither
  // reaches the error text.
  d.token = "SECRET";
  d.config = std::move(base::json::Parse(
                           R"({"headers":{"Authorization":"Bearer SECRET2"}})"))
                 .value();
  const destination::SendResult r =
      PostWith(base::Context(), "logging", LogBody(1), client, d);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error.message(), "Vossmere 网络请求失败");
  // Null here means a plain error, without the permanent and auth flags that an HTTP status would
  // bring.
  EXPECT_EQ(destination::AsError(r.error), nullptr);
}

}  // namespace
}  // namespace quorvane::destination::kinds::vossmere
