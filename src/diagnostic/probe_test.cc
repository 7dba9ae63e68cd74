// The probes against servers on loopback: HTTP test servers, redis-server,
// nats-server, a Kafka mock cluster and gRPC peers.

#include "src/diagnostic/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "src/aws/testutil/s3rver.h"
#include "src/aws/testutil/sqs_fake.h"
#include "src/base/json/parse.h"
#include "src/destination/testutil/grpc_peer.h"
#include "src/diagnostic/diagnostic.h"
#include "src/kafka/testutil/mock_cluster.h"
#include "src/redis/probe.h"
#include "src/testing/brokers.h"
#include "src/testing/mosquitto.h"
#include "src/testing/postgres.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/testing/test_pki.h"
#include "src/transport/testutil/http_test_util.h"
#include "src/transport/tls.h"

namespace quorvane::diagnostic {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// Text that does not parse is reported as a test failure with the text itself, and a null value
// lets the test go on.
base::json::Value Json(const std::string& text) {
  base::Result<base::json::Value> v = base::json::Parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : base::json::Value();
}

// Leaves the messages out, so tests that use it survive a change of wording; where the text
// matters it is compared separately.
std::vector<std::string> Names(const Report& r) {
  std::vector<std::string> out;
  for (const Check& c : r.checks()) {
    out.push_back(c.name + "/" + std::string(kind::CheckStateName(c.state)));
  }
  return out;
}

// Calls the probe directly, without Run: no configuration check comes first, and configurations
// may be as bare as a test likes. The report itself is the sink that the probe writes its checks
// to.
Report Destination(std::string_view kind, const std::string& config) {
  Report r;
  ProbeDestination(base::Context(), kind, Json(config), r);
  return r;
}

Report Source(std::string_view type, const std::string& config) {
  Report r;
  ProbeSource(base::Context(), type, Json(config), r);
  return r;
}

TEST(HttpProbeTest, StatusesAndWhatTheRequestCarries) {
  // Paths are matched by prefix because a target may carry a query; anything not matched gets the
  // default 200.
  HttpTestServer server([](const ReceivedRequest& r) {
    CannedResponse c;
    if (r.target.starts_with("/405")) c.status = 405;
    // The redirect leads to a path that answers 200, so seeing 302 in the check proves that the
    // probe does not follow it.
    if (r.target.starts_with("/302")) {
      c.status = 302;
      c.headers = {{"Location", "/ok"}};
    }
    if (r.target.starts_with("/401")) c.status = 401;
    return c;
  });
  const std::string url = server.url();
  {
    // Any answer passes the connection, 405 leaves the request unknown, and a destination gets the
    // write_permission check besides. Two unknowns and no failure make the report partial.
    Report r = Destination("http", R"({"url":")" + url + R"(/405"})");
    EXPECT_EQ(Names(r),
              (std::vector<std::string>{"connection/passed", "request/unknown",
                                        "write_permission/unknown"}));
    EXPECT_EQ(r.checks()[1].message,
              "HTTP 405；检查路径、方法或兼容性，未验证写入");
    EXPECT_EQ(r.State(), "partial");
  }
  {
    Report r = Destination("http", R"({"url":")" + url + R"(/302"})");
    EXPECT_EQ(r.checks()[1].message,
              "HTTP 302；检查路径、方法或兼容性，未验证写入");
  }
  {
    // A source gets no write_permission check, so the refusal is the last of two.
    Report r = Source("http_client", R"({"url":")" + url + R"(/401"})");
    EXPECT_EQ(Names(r), (std::vector<std::string>{"connection/passed",
                                                  "authorization/failed"}));
  }
  {
    Report r =
        Source("http_client", R"({"url":")" + url + R"(/ok","token":"t"})");
    EXPECT_EQ(r.checks()[1].message, "远端接受 GET 请求（HTTP 200）");
    // Only a source can pass outright with the generic HTTP probe.
    EXPECT_EQ(r.State(), "passed");
  }
  // A source that posts is not run.
  const size_t before = server.requests().size();
  Report post =
      Source("http_client", R"({"url":")" + url + R"(/ok","method":"POST"})");
  EXPECT_EQ(Names(post), std::vector<std::string>{"request/unknown"});
  // Splunk's token wins over basic authentication; the gateway's token goes
  // into the address, replacing one already there.
  Destination("splunk_hec",
              R"({"url":")" + url + R"(/ok","username":"u","token":"t"})");
  Destination("vossmere",
              R"({"url":")" + url + R"(/ok?token=old&a=1","token":"new"})");
  // The scrape probe takes the first target line that is not blank.
  Source("prometheus_scrape",
         R"({"urls":"\n   \n)" + url + R"(/scrape\n)" + url + R"(/second"})");

  const std::vector<ReceivedRequest> seen = server.requests();
  // Three probes after `before` send one request each and the POST source none. The assertion also
  // guards the indexing that follows.
  ASSERT_EQ(seen.size(), before + 3);
  EXPECT_EQ(seen[before].Header("Authorization"), "Splunk t");
  EXPECT_EQ(seen[before].method, "HEAD");
  // The old query held token=old and a=1; the token is overwritten and the query written again in
  // key order, giving a=1&token=new.
  EXPECT_EQ(seen[before + 1].target, "/ok?a=1&token=new");
  // The token travels in the address only, not in a header as well.
  EXPECT_FALSE(seen[before + 1].HasHeader("Authorization"));
  // The list also names /second, but the total above leaves room for one scrape request only.
  EXPECT_EQ(seen[before + 2].target, "/scrape");
  EXPECT_EQ(seen[before + 2].method, "GET");
  // The last request before the count was the source with the token "t"; without a scheme of the
  // kind's own it goes out as Bearer.
  EXPECT_EQ(seen[before - 1].Header("Authorization"), "Bearer t");
}

TEST(DialProbeTest, UdpNoPortAndTlsByScheme) {
  // The port needs no listener: the UDP answer comes before any socket is opened.
  EXPECT_EQ(Names(Destination(
                "socket", R"({"address":"127.0.0.1:9","transport":"udp"})")),
            std::vector<std::string>{"connection/unknown"});
  // An address without a port cannot be dialled, which is unknown and not a failure of the remote
  // end.
  EXPECT_EQ(Names(Destination("socket", R"({"address":"127.0.0.1"})")),
            std::vector<std::string>{"scope/unknown"});

  // A TLS server whose CA the probe does not know: the handshake fails only
  // when the scheme asks for TLS.
  testing::TestPki pki;
  base::Result<transport::TlsSettings> server_tls =
      transport::TLS(Json(R"({"tls_cert":")" + pki.server_cert_file() +
                          R"(","tls_key":")" + pki.server_key_file() + "\"}"),
                     true);
  ASSERT_TRUE(server_tls.ok()) << server_tls.error().message();
  // Declared ahead of the server, which is handed the raw context, and so destroyed after it.
  base::Result<transport::SslCtx> ctx = transport::NewSslCtx(*server_tls);
  ASSERT_TRUE(ctx.ok());
  HttpTestServer server([](const ReceivedRequest&) { return CannedResponse{}; },
                        ctx->get());
  // The three cases below share this one server and differ only in scheme and CA.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  // Passes against a TLS server because a plain dial ends once TCP is connected; no AMQP is
  // spoken, hence the unknown authorization.
  EXPECT_EQ(
      Names(Destination("amqp", R"({"url":"amqp://)" + host + "\"}")),
      (std::vector<std::string>{"connection/passed", "authorization/unknown"}));
  // Now the handshake is made, and a certificate from an unknown CA ends it.
  EXPECT_EQ(Names(Destination("amqp", R"({"url":"amqps://)" + host + "\"}")),
            std::vector<std::string>{"connection/failed"});
  // With the CA given the same handshake passes, so the failure before it was one of trust and not
  // of the connection.
  EXPECT_EQ(
      Names(Destination("amqp", R"({"url":"amqps://)" + host +
                                    R"(","tls_ca":")" + pki.ca_file() + "\"}")),
      (std::vector<std::string>{"connection/passed", "authorization/unknown"}));
}

TEST(PushSourceProbeTest, NothingIsDialled) {
  // Even an empty configuration will do, since nothing in it is read.
  EXPECT_EQ(Names(Source("opentelemetry", "{}")),
            std::vector<std::string>{"upstream/unknown"});
  // Nothing listens on that port, so a dial would have given connection/failed.
  EXPECT_EQ(Names(Source("vector", R"({"address":"127.0.0.1:1"})")),
            std::vector<std::string>{"upstream/unknown"});
}

TEST(GrpcProbeTest, HealthAnswers) {
  destination::testutil::GrpcPeer peer;
  // The address is http, yet no HEAD is sent: these kinds have a probe of their own, which is
  // tried first.
  const std::string url = R"({"url":"http://)" + peer.address() + "\"}";
  // No standard health service: reachable, protocol unknown.
  EXPECT_EQ(Names(Destination("opentelemetry_grpc", url)),
            (std::vector<std::string>{"connection/passed", "protocol/unknown",
                                      "write_permission/unknown"}));
  // With 1 the peer answers, but as not serving: the connection passes and the protocol fails.
  peer.ServeVectorHealth(1);
  Report not_serving = Destination("vector", url);
  EXPECT_EQ(Names(not_serving),
            (std::vector<std::string>{"connection/passed", "protocol/failed",
                                      "write_permission/unknown"}));
  // A failed check outweighs the unknown write_permission that is added after it.
  EXPECT_EQ(not_serving.State(), "failed");
  peer.ServeVectorHealth(0);
  // The same peer and address as before; only the health answer has changed, from 1 to 0.
  EXPECT_EQ(Names(Destination("vector", url))[1], "protocol/passed");
  // Nothing listens there.
  EXPECT_EQ(Names(Destination("vector", R"({"url":"http://127.0.0.1:1"})"))[0],
            "connection/failed");
}

TEST(BrokerProbeTest, KafkaAndNats) {
  kafka::testutil::MockCluster cluster;
  // The configuration names brokers but no topic, so there is no resource whose permission could
  // be tried.
  EXPECT_EQ(
      Names(Source("kafka", R"({"brokers":")" + cluster.bootstraps() + "\"}")),
      (std::vector<std::string>{"protocol/passed",
                                "resource_permission/unknown"}));
  {
    // Nothing listens: the probe ends with the run's deadline.
    auto [ctx, cancel] =
        base::WithTimeout(base::Context(), std::chrono::seconds(2));
    // Built by hand because the Destination helper passes a context without a deadline, and this
    // case needs one to end.
    Report r;
    ProbeDestination(ctx, "kafka", Json(R"({"brokers":"127.0.0.1:1"})"), r);
    EXPECT_EQ(Names(r), std::vector<std::string>{"protocol/failed"});
  }

  // Placed after the Kafka cases, which need no installed server and so run in any event.
  if (!testing::NatsServer::present()) GTEST_SKIP() << "no nats-server";
  testing::NatsServer nats;
  ASSERT_TRUE(nats.ready()) << nats.Log();
  EXPECT_EQ(Names(Destination("nats", R"({"url":")" + nats.Url() + "\"}")),
            (std::vector<std::string>{"protocol/passed",
                                      "resource_permission/unknown"}));
}

// Starts a redis-server with the password "pw" for each test, on a port of its own.
class RedisProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    // Snapshots and the append-only file are both off, so each server starts empty and leaves no
    // data behind.
    server_ = std::make_unique<testing::Process>(
        "redis-server", std::vector<std::string>{
                            "--port", std::to_string(port_), "--bind",
                            "127.0.0.1", "--dir", dir_.path(), "--save", "",
                            "--appendonly", "no", "--requirepass", "pw"});
    // The process needs a moment before it accepts connections; without the wait the first probe
    // could be refused.
    ASSERT_TRUE(testing::WaitForTcp(port_)) << server_->Stdout();
  }
  // `extra` is pasted in after the key, so it must start with a comma: ,"password":"pw" gives an
  // object with address, key and password.
  std::string Config(std::string extra) const {
    return R"({"address":"127.0.0.1:)" + std::to_string(port_) +
           R"(","key":"k")" + extra + "}";
  }

  // Members are destroyed in reverse order, so the server goes before the directory it works in.
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> server_;
};

TEST_F(RedisProbeTest, PingAndTheNewestEntry) {
  EXPECT_EQ(Names(Destination("redis", Config(R"(,"password":"pw")"))),
            (std::vector<std::string>{"protocol/passed",
                                      "resource_permission/unknown"}));
  // The server is reachable, but a rejected login counts as a protocol failure and no second check
  // follows.
  EXPECT_EQ(Names(Source("redis", Config(R"(,"password":"bad")"))),
            std::vector<std::string>{"protocol/failed"});

  // The order of the steps below matters: "k" must still be missing for the first read, and the
  // RPUSH further down creates it.
  const base::Context ctx;
  // A missing list is the client's no-reply error.
  base::Result<redis::Newest> none =
      redis::ReadNewest(ctx, Json(Config(R"(,"password":"pw")")));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "redis: nil");

  // Fill a list and a stream through the probe's own client settings.
  testing::Process cli("redis-cli",
                       {"-p", std::to_string(port_), "-a", "pw",
                        "--no-auth-warning", "RPUSH", "k", "first", "last"});
  // Waiting for the client to exit makes sure that the push is done before the list is read.
  ASSERT_EQ(cli.Wait(), 0);
  // The fields are written as b, then a, on purpose; the order expected later is a different one.
  testing::Process xadd(
      "redis-cli", {"-p", std::to_string(port_), "-a", "pw",
                    "--no-auth-warning", "XADD", "s", "*", "b", "2", "a", "1"});
  ASSERT_EQ(xadd.Wait(), 0);

  base::Result<redis::Newest> list = redis::ReadNewest(
      ctx, Json(Config(R"(,"password":"pw","format":"text")")));
  ASSERT_TRUE(list.ok()) << list.error().message();
  // RPUSH appends, so the newest entry is the one at the tail, not "first".
  EXPECT_EQ(list->data, "last");
  EXPECT_EQ(list->format, "text");

  // Left without its closing brace so that each read can add members before closing it.
  const std::string stream = R"({"address":"127.0.0.1:)" +
                             std::to_string(port_) +
                             R"(","key":"s","mode":"stream","password":"pw")";
  base::Result<redis::Newest> whole =
      redis::ReadNewest(ctx, Json(stream + "}"));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  // The whole entry becomes one JSON object with its fields in key order, a before b, and with the
  // numbers kept as strings.
  EXPECT_EQ(whole->data, R"({"a":"1","b":"2"})");
  EXPECT_EQ(whole->format, "json");
  base::Result<redis::Newest> missing =
      redis::ReadNewest(ctx, Json(stream + R"(,"stream_field":"message"})"));
  ASSERT_FALSE(missing.ok());
  // The entry has only a and b; asking for a field it lacks is an error, not an empty sample.
  EXPECT_EQ(missing.error().message(), "missing field");
}

TEST(DatabaseProbeTest, PostgresqlLogsInAndPings) {
  if (!testing::PostgresServer::present()) GTEST_SKIP() << "no PostgreSQL";
  testing::PostgresServer& pg = testing::PostgresServer::Shared();
  ASSERT_TRUE(pg.ready()) << pg.Why();
  // Shows that the login works with the string alone, so the failure in the next case can only
  // come from the TLS settings added there.
  EXPECT_EQ(Names(Source("postgresql_metrics",
                         R"({"url":")" + pg.Url() + "\"}")),
            (std::vector<std::string>{"protocol/passed",
                                      "resource_permission/unknown"}));
  // The destination's TLS replaces the string's mode: a foreign CA fails.
  EXPECT_EQ(Names(Destination(
                "postgresql", R"({"url":")" + pg.Url() +
                                  R"(","tls":true,"tls_ca":")" +
                                  pg.pki().stranger_cert_file() + "\"}")),
            std::vector<std::string>{"protocol/failed"});
}

TEST(DialProbeTest, AnMqttBrokerIsDialled) {
  if (!testing::Mosquitto::Installed()) GTEST_SKIP() << "no mosquitto";
  testing::Mosquitto broker;
  ASSERT_TRUE(broker.Up()) << broker.Log();
  // The tcp scheme is neither HTTP nor one that asks for TLS, so the broker sees a bare connection
  // that closes at once. No MQTT login is tried, which is why the authorization stays unknown.
  EXPECT_EQ(Names(Destination("mqtt", R"({"url":"tcp://)" + broker.address() +
                                          "\"}")),
            (std::vector<std::string>{"connection/passed",
                                      "authorization/unknown"}));
}

// The AWS kinds' read-only checks: the queue's attributes for both SQS
// targets and the notice source, the bucket for the S3 destination.
TEST(AwsProbeTest, QueueAttributesAndHeadBucket) {
  // s3rver takes only its own pair; the SQS fake checks the same.
  aws::testutil::SqsFake fake({"S3RVER", "S3RVER", ""});
  // Members without braces, to be pasted into each object below.
  const std::string keys =
      R"("region":"us-east-1","access_key":"S3RVER","secret_key":"S3RVER")";
  const std::vector<std::string> passed = {"protocol/passed",
                                           "resource_permission/unknown"};
  const std::vector<std::string> failed = {"protocol/failed"};
  // `destination` picks the helper that runs the case. It matters for the configuration too: the
  // sources name the queue's address `sqs_endpoint`, the destinations `endpoint`.
  struct Case {
    const char* name;
    bool destination;
    const char* kind;
    std::string config;
    std::vector<std::string> checks;
  };
  // The missing queue is the existing queue's URL with "-x" added. The TLS case names a CA file
  // that does not exist and must end before any request is made.
  std::vector<Case> cases = {
      {"sqs source", false, "aws_sqs",
       "{" + keys + R"(,"queue_url":")" + fake.QueueUrl() +
           R"(","sqs_endpoint":")" + fake.Endpoint() + "\"}",
       passed},
      {"notice source reads its queue", false, "aws_s3",
       "{" + keys + R"(,"queue_url":")" + fake.QueueUrl() +
           R"(","sqs_endpoint":")" + fake.Endpoint() + "\"}",
       passed},
      {"sqs destination", true, "aws_sqs",
       "{" + keys + R"(,"queue_url":")" + fake.QueueUrl() +
           R"(","endpoint":")" + fake.Endpoint() + "\"}",
       passed},
      {"missing queue", false, "aws_sqs",
       "{" + keys + R"(,"queue_url":")" + fake.QueueUrl() +
           R"(-x","sqs_endpoint":")" + fake.Endpoint() + "\"}",
       failed},
      {"wrong secret", false, "aws_sqs",
       R"({"region":"us-east-1","access_key":"S3RVER","secret_key":"no",)"
       R"("queue_url":")" + fake.QueueUrl() + R"(","sqs_endpoint":")" +
           fake.Endpoint() + "\"}",
       failed},
      {"destination TLS files that do not load", true, "aws_sqs",
       "{" + keys + R"(,"tls_ca":"/nonexistent/ca.pem","queue_url":")" +
           fake.QueueUrl() + R"(","endpoint":")" + fake.Endpoint() + "\"}",
       {"tls/failed"}},
  };
  // Null when the S3 server cannot be started, with the reason in `why`; the SQS cases run all the
  // same.
  std::string why;
  auto s3rver = aws::testutil::S3rver::Start("bkt", &why);
  if (s3rver != nullptr) {
    // Ends inside the bucket's value, so each case finishes the name, the quote and the brace.
    const std::string s3 = "{" + keys + R"(,"force_path_style":true,"endpoint":")" +
                           s3rver->Endpoint() + R"(","bucket":")";
    cases.push_back({"bucket", true, "aws_s3", s3 + "bkt\"}", passed});
    cases.push_back({"missing bucket", true, "aws_s3", s3 + "none\"}", failed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = c.destination ? Destination(c.kind, c.config)
                             : Source(c.kind, c.config);
    EXPECT_EQ(Names(r), c.checks);
  }
  // Read-only: nothing was received, changed or deleted.
  std::map<std::string, int> counts = fake.Counts();
  // Checked before the lookup by name, because operator[] on a map adds a missing key and would
  // change the size.
  EXPECT_EQ(counts.size(), 2u);  // GetQueueAttributes and the refusal
  // The four are the SQS source, the notice source, the SQS destination and the missing queue. The
  // wrong secret is counted as the refusal, the TLS case sends nothing, and the bucket cases go to
  // the other server.
  EXPECT_EQ(counts["GetQueueAttributes"], 4);
  // Skipping only at the end lets the SQS results count and still shows that the bucket cases did
  // not run.
  if (s3rver == nullptr) GTEST_SKIP() << why;
}

}  // namespace
}  // namespace quorvane::diagnostic
