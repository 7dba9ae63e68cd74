// The HTTP kinds against a loopback peer: the requests they build and how
// each answer is classified.

#include "src/destination/http_family.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::destination {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// Same as a plain field but for is_tag, which is what puts "service" under "tags" rather than
// "fields" in the expected bodies.
point::Field Tag(std::string key, std::string value) {
  point::Field f = point::NewKV(std::move(key), std::move(value));
  f.is_tag = true;
  return f;
}

std::string Body(int count = 1) {
  point::PBPoints pbs;
  for (int i = 0; i < count; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {Tag("service", "api"), point::NewKV("message", "hi <b>"),
                 point::NewKV("usage", int64_t{7})};
    pb.time = 1500000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// Leaves d.token unset, so credentials in these tests come from the JSON settings only, while the
// address comes from the record.
model::Destination Dest(std::string type, std::string url,
                        std::string config_json) {
  model::Destination d;
  d.id = "d";
  d.name = "target";
  d.type = std::move(type);
  d.url = std::move(url);
  d.config = std::move(base::json::Parse(config_json)).value();
  return d;
}

// Goes through a real Sender, so the choice of kind by type and the encoding of the points are
// tested along with the HTTP family. A sender that cannot be created yields -1, which matches no
// status expected here and so cannot pass for an answer.
SendResult SendTo(const model::Destination& d, std::string_view category,
                  const std::string& body = Body()) {
  base::Result<std::shared_ptr<Sender>> s = Sender::New(nullptr, d);
  if (!s.ok()) return {-1, s.error()};
  return (*s)->Send(base::Context(), category, body);
}

// One row per request. The target is compared as the peer received it, path and query together, so
// it also fixes the order and escaping of parameters: "d b" must arrive as "d+b". The answer
// matters even here, because kinds that read a 2xx body fail on one that lacks their
// acknowledgement.
struct RequestCase {
  std::string name;
  std::string type;
  std::string path;  // appended to the peer's address
  std::string config;
  std::string category;
  std::string answer;
  std::string target;
  std::string content_type;
  std::string authorization;
  std::string body;  // empty: not compared
};

TEST(HttpFamilyTest, BuildsEachKindsRequest) {
  const std::vector<RequestCase> cases = {
      {"bulk path keeps one slash", "elasticsearch", "/a///",
       R"({"index":"logs","id_key":"usage"})", "logging",
       R"({"errors":false,"items":[{"index":{"status":201}}]})", "/a/_bulk",
       "application/x-ndjson", "",
       "{\"index\":{\"_id\":\"7\",\"_index\":\"logs\"}}\n"
       "{\"measurement\":\"cpu\",\"tags\":{\"service\":\"api\"},\"fields\":{"
       "\"message\":\"hi \\u003cb\\u003e\",\"usage\":7},\"timestamp\":"
       "1500000000,\"category\":\"logging\"}\n"},
      {"loki without a path", "loki", "", R"({"label_keys":"service"})",
       "logging", "", "/loki/api/v1/push", "application/json", "",
       R"({"streams":[{"stream":{"service":"api","source":"quorvane"},"values":[["1500000000","hi \u003cb\u003e"]]}]})"},
      {"influx v2 empty token", "influxdb", "/", R"({"org":"o","bucket":"b"})",
       "metric", "", "/api/v2/write?bucket=b&org=o&precision=ns",
       "application/line-protocol",
       // A receiver drops the trailing space of "Token ".
       "Token", ""},
      {"influx v1 basic", "influxdb", "",
       R"({"api_version":"v1","database":"d b","username":"u","password":"p"})",
       "metric", "", "/write?db=d+b&precision=ns", "application/line-protocol",
       "Basic dTpw", ""},
      {"clickhouse statement", "clickhouse", "/?x=1", R"({"table":"t"})",
       "logging", "", "/?query=INSERT+INTO+default.t+FORMAT+JSONEachRow&x=1",
       "application/x-ndjson", "", ""},
      {"hec without host", "splunk_hec", "/", R"({"token":"k"})", "logging",
       R"({"code":0})", "/services/collector/event", "application/json",
       "Splunk k",
       "{\"event\":{\"measurement\":\"cpu\",\"tags\":{\"service\":\"api\"},"
       "\"fields\":{\"message\":\"hi \\u003cb\\u003e\",\"usage\":7},"
       "\"timestamp\":1500000000,\"category\":\"logging\"},\"host\":\"\","
       "\"source\":\"cpu\",\"time\":1.5}\n"},
      {"custom headers win", "http", "/in",
       R"({"token":"t","headers":{"content-type":"text/x","authorization":"A"}})",
       "logging", "", "/in", "text/x", "A", ""},
      {"bearer token", "http", "/in", R"({"token":"t","encoding":"text"})",
       "logging", "", "/in", "text/plain", "Bearer t", "hi <b>\n"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new peer for each row keeps the recorded requests apart. The handler captures the row by
    // reference, which holds because the server ends with the loop body.
    HttpTestServer server([&](const ReceivedRequest&) {
      return CannedResponse{.status = 200, .body = c.answer};
    });
    const SendResult r =
        SendTo(Dest(c.type, server.url() + c.path, c.config), c.category);
    EXPECT_TRUE(r.error.ok()) << r.error.message();
    EXPECT_EQ(r.status, 200);
    const std::vector<ReceivedRequest> got = server.requests();
    // Stops the test here on a mismatch, as got[0] below needs an element. It also checks that a
    // successful send makes exactly one request.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, c.target);
    EXPECT_EQ(got[0].Header("Content-Type"), c.content_type);
    EXPECT_EQ(got[0].Header("Authorization"), c.authorization);
    // The client must not add a User-Agent of its own.
    EXPECT_EQ(got[0].HasHeader("User-Agent"), false);
    if (!c.body.empty()) {
      EXPECT_EQ(got[0].body, c.body);
    }
  }
}

// One row per answer. The permanent and auth columns are compared only when delivery_error is
// true; in the other rows they are mere placeholders. points sets how many documents are sent,
// which the bulk rows play against the number of items in the answer.
struct AnswerCase {
  std::string name;
  std::string type;
  std::string config;
  int status;
  std::string answer;
  std::string message;  // empty: success
  bool delivery_error;  // a delivery error rather than a plain one
  bool permanent;
  bool auth;
  int points = 1;
};

TEST(HttpFamilyTest, ClassifiesAnswers) {
  // Two refused documents. Sent with 2 points, all failures are final and the error is permanent;
  // sent with 3, one document is unacknowledged, and a plain error is expected instead.
  const std::string bulk400 =
      R"({"errors":true,"items":[{"index":{"status":400}},{"index":{"status":400}}]})";
  // One success and one 503 under a different operation name, "create". The single retryable
  // failure is enough to keep the whole batch from being permanent.
  const std::string bulk503 =
      R"({"errors":true,"items":[{"index":{"status":201}},{"create":{"status":503}}]})";
  const std::string kIndex = R"({"index":"i"})";
  const std::vector<AnswerCase> cases = {
      {"loki 401 waits for credentials", "loki", "{}", 401, "",
       "Destination HTTP 401", true, false, true},
      {"403 too", "http", "{}", 403, "", "Destination HTTP 403", true, false,
       true},
      {"400 is permanent", "http", "{}", 400, "", "Destination HTTP 400", true,
       true, false},
      {"429 retries", "http", "{}", 429, "", "Destination HTTP 429", true,
       false, false},
      {"302 retries", "loki", "{}", 302, "", "Destination HTTP 302", true,
       false, false},
      {"500 retries", "influxdb", R"({"org":"o","bucket":"b"})", 500, "",
       "Destination HTTP 500", true, false, false},
      {"413 halves", "http", "{}", 413, "", "", false, false, false},
      {"bulk all 400", "elasticsearch", kIndex, 200, bulk400,
       "Bulk 响应包含未成功的文档", true, true, false, 2},
      {"bulk one 503", "opensearch", kIndex, 200, bulk503,
       "Bulk 响应包含未成功的文档", true, false, false, 2},
      {"bulk short", "elasticsearch", kIndex, 200, bulk400,
       "Bulk 未确认全部文档", false, false, false, 3},
      {"bulk garbage", "elasticsearch", kIndex, 200, "<html>",
       "Bulk 响应格式无效", false, false, false},
      {"hec empty object", "splunk_hec", R"({"token":"k"})", 200, "{}",
       "HEC 响应缺少确认码", false, false, false},
      {"hec code 9", "splunk_hec", R"({"token":"k"})", 200, R"({"code":9})",
       "HEC 未接受全部事件", true, false, false},
      {"hec code 6", "splunk_hec", R"({"token":"k"})", 200, R"({"code":6})",
       "HEC 未接受全部事件", true, true, false},
      {"hec not json", "splunk_hec", R"({"token":"k"})", 200, "ok",
       "HEC 响应格式无效", false, false, false},
      {"otlp 401 is not about credentials", "opentelemetry_http", "{}", 401, "",
       "OTLP HTTP 401", true, true, false},
      {"otlp 500", "opentelemetry_http", "{}", 500, "", "OTLP HTTP 500", true,
       true, false},
      {"otlp 503", "opentelemetry_http", "{}", 503, "", "OTLP HTTP 503", true,
       false, false},
      {"otlp empty answer", "opentelemetry_http", "{}", 200, "", "", false,
       false, false},
      // partial_success { rejected_log_records: 3 }
      {"otlp partial", "opentelemetry_http", "{}", 200,
       std::string("\x0a\x02\x08\x03", 4),
       "OTLP 部分拒收 3 条记录；按协议不自动重发", true, true, false},
      {"otlp bad answer", "opentelemetry_http", "{}", 200, "\xff",
       "OTLP 确认响应格式无效", false, false, false},
      {"clickhouse dotted table", "clickhouse", R"({"table":"a.b"})", 200, "",
       "ClickHouse 库／表名称无效", true, true, false},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTestServer server([&](const ReceivedRequest&) {
      return CannedResponse{.status = c.status, .body = c.answer};
    });
    // The InfluxDB row is sent as metrics, as in the request test; all others go as logs.
    const std::string category =
        c.type == "influxdb" ? "metric" : std::string("logging");
    const SendResult r =
        SendTo(Dest(c.type, server.url(), c.config), category, Body(c.points));
    EXPECT_EQ(r.error.message(), c.message);
    // Null both for success and for a plain error, so the message check above is what tells these
    // two apart. The 413 row expects an empty message and null here, leaving the status as its
    // only signal.
    const Error* e = AsError(r.error);
    EXPECT_EQ(e != nullptr, c.delivery_error);
    if (e != nullptr) {
      EXPECT_EQ(e->permanent, c.permanent);
      EXPECT_EQ(e->auth, c.auth);
      EXPECT_EQ(e->retry_after.count(), 0);
    }
    // The dotted ClickHouse table name is refused while the request is being built, so the peer
    // sees nothing and the status must be 0. Asking the server covers that row without an extra
    // column.
    const bool sent = !server.requests().empty();
    EXPECT_EQ(r.status, sent ? c.status : 0);
  }
}

// The complete answer would be valid JSON, so a format error can only come from the cut. Prefix
// and items are 25 bytes each, so the loop ends at 1,048,600 bytes; the limit of 1,048,576 falls
// just after the opening brace of its last item.
TEST(HttpFamilyTest, AnswerIsCutAtOneMebibyte) {
  std::string huge = R"({"errors":false,"items":[)";
  while (huge.size() <= kHTTPAnswerBytes)
    huge += R"({"index":{"status":201}},)";
  huge += R"({"index":{"status":201}}]})";
  HttpTestServer server([&](const ReceivedRequest&) {
    return CannedResponse{.status = 200, .body = huge};
  });
  const SendResult r = SendTo(
      Dest("elasticsearch", server.url(), R"({"index":"i"})"), "logging");
  EXPECT_EQ(r.error.message(), "Bulk 响应格式无效");
}

TEST(HttpFamilyTest, NoAnswerIsAPlainError) {
  // Declared outside the block so that the number outlives the server. Once the block ends nothing
  // listens on that port, and the connection fails without any status.
  int port = 0;
  {
    HttpTestServer gone(
        [](const ReceivedRequest&) { return CannedResponse{}; });
    port = gone.port();
  }
  const SendResult r =
      SendTo(Dest("loki", "http://127.0.0.1:" + std::to_string(port), "{}"),
             "logging");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.error.message(), kHTTPNoAnswer);
  // A failed transfer must stay a plain error: it carries neither a permanent nor an auth mark.
  EXPECT_EQ(AsError(r.error), nullptr);
}

TEST(HttpFamilyTest, GzipAndTenantHeaders) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return CannedResponse{}; });
  const SendResult r = SendTo(
      Dest("loki", server.url(), R"({"compression":"gzip"})"), "logging");
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].Header("Content-Encoding"), "gzip");
  // These two bytes open every gzip stream, which shows that the body itself was compressed and
  // not just labelled.
  EXPECT_EQ(server.requests()[0].body.substr(0, 2), "\x1f\x8b");

  // Calls the function directly on a hand-made list. The custom tenant stands first, so finding
  // "t1" at index 1 of 2 shows that the old entry was removed and the new one appended, with "A"
  // left in place.
  transport::HttpRequest req;
  req.headers = {{"X-Scope-Orgid", "custom"}, {"A", "b"}};
  ApplyRemoteWriteTenant(&req,
                         base::json::Parse(R"({"tenant_id":"t1"})").value());
  ASSERT_EQ(req.headers.size(), 2u);
  EXPECT_EQ(req.headers[1].name, "X-Scope-Orgid");
  EXPECT_EQ(req.headers[1].value, "t1");
}

}  // namespace
}  // namespace quorvane::destination
