/*
 * Exercises sender construction, time-outs, connection sharing and the refusals of Send without
 * contacting a real destination. Make and MustNew turn a kind and a JSON configuration into a
 * sender, and Body supplies an encoding that decodes. The connection tests run a local HTTP server
 * and judge sharing by how many connections it has counted, so the order of their requests
 * matters. The refusal cases end inside Send, before any network use.
 */
#include "src/destination/sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/catalog.h"
#include "src/destination/error.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::destination {
namespace {

using std::chrono::milliseconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// An empty `config_json` leaves the configuration at its default; other text must be valid JSON,
// because the parse result is unwrapped unchecked.
model::Destination Make(std::string type, const char* config_json,
                        std::string url = "http://127.0.0.1:9/x") {
  model::Destination d;
  d.id = "d1";
  d.name = "target";
  d.type = std::move(type);
  d.url = std::move(url);
  d.token = "T";
  if (config_json[0] != '\0') {
    d.config = std::move(base::json::Parse(config_json)).value();
  }
  return d;
}

std::string Body() {
  point::PBPoints pbs;
  point::PBPoint pb;
  pb.name = "cpu";
  pb.fields = {point::NewKV("usage", 1.5)};
  pb.time = 1000;
  pbs.arr.push_back(std::move(pb));
  return std::move(pbs.Marshal()).value();
}

// Gives null after a recorded failure, so callers assert on the pointer before using it.
std::shared_ptr<Sender> MustNew(model::Destination d) {
  base::Result<std::shared_ptr<Sender>> s = Sender::New(nullptr, std::move(d));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

TEST(SenderTest, EveryKindButTheGatewayHasAFamily) {
  for (const Descriptor& d : Catalog()) {
    SCOPED_TRACE(d.type);
    EXPECT_EQ(HasSenderFamily(d.type), d.type != "vossmere");
  }
  // Kind names are case-sensitive: "http" is a kind, "HTTP" is not.
  EXPECT_FALSE(HasSenderFamily("HTTP"));
}

// 7.9 is cut to 7 seconds, or 7000 ms, and the string "30" is not read as a number, so the default
// of 20 seconds stays. The value must arrive in both the sender and its HTTP client, as New sets
// them separately.
TEST(SenderTest, TimeOut) {
  struct Case {
    const char* label;
    const char* config;
    milliseconds want;
  } cases[] = {
      {"absent", "", milliseconds(20000)},
      {"integer", R"({"timeout_seconds":5})", milliseconds(5000)},
      {"float truncated", R"({"timeout_seconds":7.9})", milliseconds(7000)},
      {"string ignored", R"({"timeout_seconds":"30"})", milliseconds(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<Sender> s = MustNew(Make("http", c.config));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->timeout(), c.want);
    EXPECT_EQ(s->http()->options().timeout, c.want);
  }
}

// The TLS message continues with details of the failure, so only the start of each text is
// compared.
TEST(SenderTest, BuildFailures) {
  struct Case {
    const char* label;
    model::Destination d;
    const char* want_prefix;
  } cases[] = {
      {"validation", Make("http", "", ""), "缺少 Destination 配置：url"},
      {"unknown kind", Make("HTTP", ""), "不支持的 Destination \"HTTP\""},
      {"TLS file", Make("http", R"({"tls_ca":"/nonexistent/ca.pem"})"),
       "目标 TLS 配置无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::shared_ptr<Sender>> s = Sender::New(nullptr, c.d);
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with(c.want_prefix))
        << s.error().message();
  }
}

TEST(SenderTest, SharesTheBaseConnectionsWithoutTlsSettings) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return CannedResponse{.status = 204}; });
  auto base = std::make_shared<transport::HttpClient>();
  // Opens the one connection that the later requests are expected to reuse.
  ASSERT_TRUE(base->Do(base::Context(), {.url = server.url() + "/a"}).ok());
  base::Result<std::shared_ptr<Sender>> s =
      Sender::New(base, Make("http", R"({"timeout_seconds":3})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  ASSERT_TRUE(
      (*s)->http()->Do(base::Context(), {.url = server.url() + "/b"}).ok());
  // Still one, although the sender's client has a different time-out: a new time-out alone must
  // not split the connections.
  EXPECT_EQ(server.connections(), 1);
  // Closing the sender leaves the shared connections alone.
  (*s)->Close();
  ASSERT_TRUE(base->Do(base::Context(), {.url = server.url() + "/c"}).ok());
  EXPECT_EQ(server.connections(), 1);
}

// A server name alone is enough to give the sender a client of its own, even though the requests
// here use plain HTTP. The expected count goes from 1 for the base client to 2 for the sender's
// first request, stays at 2 for its second, and reaches 3 after Close.
TEST(SenderTest, TlsSettingsGetTheirOwnConnectionsClosedByClose) {
  HttpTestServer server(
      [](const ReceivedRequest&) { return CannedResponse{.status = 204}; });
  auto base = std::make_shared<transport::HttpClient>();
  ASSERT_TRUE(base->Do(base::Context(), {.url = server.url() + "/a"}).ok());
  base::Result<std::shared_ptr<Sender>> s =
      Sender::New(base, Make("http", R"({"tls_server_name":"gateway.test"})"));
  ASSERT_TRUE(s.ok()) << s.error().message();
  const transport::HttpClient& own = *(*s)->http();
  EXPECT_EQ(own.options().tls.server_name(), "gateway.test");
  // The private client starts from the base client's options, so the destination's default
  // time-out has to be put in place of the base's.
  EXPECT_EQ(own.options().timeout, milliseconds(20000));
  // Its own connections: the base client's idle one is not reused.
  ASSERT_TRUE(
      (*s)->http()->Do(base::Context(), {.url = server.url() + "/b"}).ok());
  EXPECT_EQ(server.connections(), 2);
  ASSERT_TRUE(
      (*s)->http()->Do(base::Context(), {.url = server.url() + "/c"}).ok());
  EXPECT_EQ(server.connections(), 2);
  // Close closes them, once; a second Close does nothing.
  EXPECT_FALSE((*s)->closed());
  (*s)->Close();
  (*s)->Close();
  EXPECT_TRUE((*s)->closed());
  ASSERT_TRUE(
      (*s)->http()->Do(base::Context(), {.url = server.url() + "/d"}).ok());
  // The client still works after Close, but its idle connection is gone and it has to open
  // another.
  EXPECT_EQ(server.connections(), 3);
}

// The cases follow the order of the checks in Send. Loki refuses the category although the body is
// valid; Kafka's body fails to decode before a broker is contacted; the forwarding HTTP kind fails
// the wire check, as 0x0c is field 1 with wire type 4; the gateway passes both checks and is
// refused for lack of a family.
TEST(SenderTest, SendRefusals) {
  const std::string body = Body();
  // A body whose first tag is an end-group.
  const std::string end_group("\x0c", 1);
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    const char* category;
    std::string body;
    std::string want;
    std::string url = "http://127.0.0.1:9/x";
  } cases[] = {
      {"category outside the kind's signals", "loki", "", "metric", body,
       "Grafana Loki 不支持 metric 数据类型"},
      {"any category on a * kind, body not points", "kafka",
       R"({"topic":"t","brokers":"127.0.0.1:9092"})", "rum", "\xff\xff",
       "待发 Point 编码无效"},
      {"forwarded protobuf with a stray end group", "http",
       R"({"encoding":"protobuf"})", "logging", end_group,
       "待发 Point 编码无效"},
      {"the gateway is posted by the engine", "", "", "logging", body,
       "不支持的 Destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<Sender> s = MustNew(Make(c.kind, c.config, c.url));
    ASSERT_NE(s, nullptr);
    const SendResult r = s->Send(base::Context(), c.category, c.body);
    // Status 0 means that no response was received. Each refusal must be permanent, since sending
    // the same branch again would end the same way, and must not be taken for a credentials
    // problem.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.error.message(), c.want);
    const Error* e = AsError(r.error);
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->permanent);
    EXPECT_FALSE(e->auth);
  }
}

}  // namespace
}  // namespace quorvane::destination
