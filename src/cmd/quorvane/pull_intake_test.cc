// Pull and Prometheus intake end to end in the running program: a paged
// HTTP API walked to its end, a status page polled, Pushgateway pushes and
// remote write taken on the ingest listener, a WebSocket followed, a node
// exporter scraped, database statistics polled, and an SQS queue read both
// raw and as S3 notices; every flow's points reach a loopback HTTP
// destination.

#include <gtest/gtest.h>
#include <snappy.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "prometheus/remote.pb.h"
#include "src/aws/client.h"
#include "src/aws/testutil/s3rver.h"
#include "src/aws/testutil/sqs_fake.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/mongo/testutil/fake_server.h"
#include "src/testing/http_client.h"
#include "src/testing/node_exporter.h"
#include "src/testing/poll.h"
#include "src/testing/postgres.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/gzip.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// The text is built anew on each call, so a poll that calls this sees the requests that arrived
// since its last look.
std::string AllBodies(const HttpTestServer& sink) {
  std::string all;
  for (const ReceivedRequest& r : sink.requests()) all += r.body + "\n";
  return all;
}

// A service with one sink destination and the flows to publish.
struct Rig {
  // The order of the members matters. Each is built from those above it: the service needs the
  // directory's path, the console the service's admin address. Destruction runs the other way, so
  // the sink outlives the service that delivers to it.
  HttpTestServer sink{
      [](const ReceivedRequest&) { return CannedResponse{.status = 200}; }};
  testing::TempDir dir;
  InProcessService service{dir.path()};
  Console console{service.options().admin_listen};

  // Login needs a running service, so the start is waited for first. On false no destination
  // exists, and callers must stop there. The sink is stored here because each flow made by Flow
  // names it.
  bool Start() {
    if (!service.WaitStarted() || !console.Login()) return false;
    console.Ok("PUT", "/api/v1/destinations/sink",
               R"({"name":"sink","type":"http","url":")" + sink.url() +
                   R"(/points","config":{"encoding":"ndjson"}})");
    return true;
  }
  // The id serves as name and as URL segment. The config is pasted in as it stands, so it must be
  // a complete JSON object with its braces and with any quotes already escaped. Publishing does
  // not wait for the flow to be at work, so tests poll for its effect.
  void Flow(const std::string& id, const std::string& type,
            const std::string& config) {
    console.Ok("PUT", "/api/v1/flows/" + id,
               R"({"name":")" + id + R"(","source":{"type":")" + type +
                   R"(","config":)" + config +
                   R"(},"destination_id":"sink"})");
    console.Ok("POST", "/api/v1/flows/" + id + "/publish");
  }
  // Looks for the text anywhere in what the sink has received so far, for up to 60 seconds. A part
  // must therefore be something that only the flow under test can produce.
  bool SinkHas(const std::string& part) {
    return testing::PollUntil(
        [&] { return AllBodies(sink).find(part) != std::string::npos; },
        seconds(60));
  }
};

TEST(PullIntakeTest, PagesAndStatusPageReachTheSink) {
  HttpTestServer api([](const ReceivedRequest& r) {
    // The first page holds as many records as the page size of 2, so the walk goes on; the second
    // holds one and so ends it. A request for a third page would get the 404 below.
    if (r.target == "/items?limit=2&page=1") {
      return CannedResponse{200, {}, R"([{"rec":"alpha"},{"rec":"beta"}])"};
    }
    if (r.target == "/items?limit=2&page=2") {
      return CannedResponse{200, {}, R"([{"rec":"gamma"}])"};
    }
    // The plain text of an nginx status page: 3 active connections, then 11 accepted, 11 handled
    // and 40 requests.
    if (r.target == "/status") {
      return CannedResponse{200, {},
                            "Active connections: 3 \nserver accepts handled "
                            "requests\n 11 11 40 \nReading: 0 Writing: 1 "
                            "Waiting: 2 \n"};
    }
    return CannedResponse{404, {}, "no"};
  });
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("pages", "http_client",
           R"({"url":")" + api.url() +
               R"(/items","pagination":"page","page_size":2,)"
               R"("interval_seconds":1})");
  rig.Flow("nginx", "nginx_metrics",
           R"({"url":")" + api.url() + R"(/status","interval_seconds":1})");
  // "gamma" is on the last page, so once it has arrived the walk has been through both pages, and
  // the count of requests below is worth taking.
  EXPECT_TRUE(rig.SinkHas("gamma")) << AllBodies(rig.sink)
                                    << rig.service.log().Text();
  EXPECT_TRUE(rig.SinkHas("alpha"));
  EXPECT_TRUE(rig.SinkHas("nginx_metrics")) << AllBodies(rig.sink);
  EXPECT_TRUE(rig.SinkHas("requests"));
  // The finished walk stops: page 2 was fetched once, whatever the polls
  // after it.
  int page2 = 0;
  for (const ReceivedRequest& r : api.requests()) {
    // The comparison adds 1 when true and 0 when false.
    page2 += r.target == "/items?limit=2&page=2";
  }
  EXPECT_EQ(page2, 1);
}

std::string RemoteWriteBody() {
  ::prometheus::WriteRequest req;
  ::prometheus::TimeSeries* ts = req.add_timeseries();
  // Prometheus carries the metric's name as a label called __name__. The labels are added in
  // sorted order, as remote write expects.
  auto* l = ts->add_labels();
  l->set_name("__name__");
  l->set_value("rw_requests_total");
  l = ts->add_labels();
  l->set_name("instance");
  l->set_value("peer-rw");
  auto* s = ts->add_samples();
  s->set_value(42);
  // Remote write timestamps are in milliseconds, so this is 1,700,000,000 seconds.
  s->set_timestamp(1700000000000);
  std::string raw, out;
  req.SerializeToString(&raw);
  // Remote write bodies use snappy's plain block format, which is what this call produces, and not
  // its framed stream format.
  snappy::Compress(raw.data(), raw.size(), &out);
  return out;
}

TEST(PullIntakeTest, PushgatewayAndRemoteWriteReachTheSink) {
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  // The two flows have different tokens, so each request must carry the one of the flow in its
  // path.
  rig.Flow("pgw", "prometheus_pushgateway", R"({"token":"pt"})");
  rig.Flow("rw", "prometheus_remote_write", R"({"token":"rt"})");
  testing::HttpClient ingest("http://" + rig.service.options().ingest_listen);
  // A request that fails in transport turns into a default response, which the polls below read as
  // not accepted yet.
  auto post = [&](const std::string& target, const std::string& token,
                  std::string body) {
    base::Result<testing::HttpResponse> r = ingest.Do(
        {"POST", target, {{"Authorization", "Bearer " + token}}, std::move(body)});
    return r.ok() ? *r : testing::HttpResponse{};
  };
  testing::HttpResponse ok;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // The job's name is only in the path, not in the body, so finding "nightly" in the sink
        // later shows that the path's label was put on the point.
        ok = post("/ingest/pgw/metrics/job/nightly", "pt",
                  "# TYPE jobs_done counter\njobs_done{step=\"a\"} 3\n");
        return ok.status / 100 == 2;
      },
      seconds(60)))
      << ok.status << " " << ok.body;
  // The label "instance" has no value after it. The request is sent only after a good push was
  // taken, so the refusal is about the path and not about a flow that is not yet installed.
  testing::HttpResponse bad =
      post("/ingest/pgw/metrics/job/a/instance", "pt", "jobs_done 1\n");
  EXPECT_GE(bad.status, 400);
  EXPECT_NE(bad.body.find("Pushgateway 路径应为 metrics/job/<job>[/label/value]"),
            std::string::npos)
      << bad.body;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // The second flow has a poll of its own, because the first one answering does not show
        // that this one is installed too.
        ok = post("/ingest/rw", "rt", RemoteWriteBody());
        return ok.status / 100 == 2;
      },
      seconds(60)))
      << ok.status << " " << ok.body;
  EXPECT_TRUE(rig.SinkHas("jobs_done")) << AllBodies(rig.sink);
  EXPECT_TRUE(rig.SinkHas("nightly"));
  EXPECT_TRUE(rig.SinkHas("rw_requests_total")) << AllBodies(rig.sink);
  EXPECT_TRUE(rig.SinkHas("peer-rw"));
}

TEST(PullIntakeTest, ScrapedNodeExporterReachesTheSink) {
  if (!testing::NodeExporter::Installed()) GTEST_SKIP() << "node exporter absent";
  testing::NodeExporter exporter;
  ASSERT_TRUE(exporter.Up()) << exporter.Log();
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("scrape", "prometheus_scrape",
           R"({"url":")" + exporter.url() +
               R"(","job_name":"node","interval_seconds":1})");
  // A scrape labels its samples with the target's host and port, so the expected instance is put
  // together from the exporter's port.
  const std::string instance = "127.0.0.1:" + std::to_string(exporter.port());
  EXPECT_TRUE(rig.SinkHas("node_load1")) << AllBodies(rig.sink)
                                         << rig.service.log().Text();
  EXPECT_TRUE(rig.SinkHas(instance)) << AllBodies(rig.sink);
  // The bare word "node" would also match names such as node_load1. Searching for key and value
  // together shows that the configured job_name became the job tag.
  EXPECT_TRUE(rig.SinkHas(R"("job":"node")")) << AllBodies(rig.sink);
}

// The WebSocket peer (Debian's node-ws), or empty when it is missing.
std::string WsScript() {
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  // The variable is tested first, so node is not started when there is no source directory to find
  // the script in.
  if (root == nullptr || std::system("node --version >/dev/null 2>&1") != 0) {
    return std::string();
  }
  const std::filesystem::path script =
      std::filesystem::path(root) / "test/peers/ws/server.js";
  return std::filesystem::exists(script) ? script.string() : std::string();
}

TEST(PullIntakeTest, WebSocketMessagesReachTheSink) {
  const std::string script = WsScript();
  if (script.empty()) GTEST_SKIP() << "node or node-ws is not installed";
  // The second argument carries the message that is expected in the sink further down. The peer
  // picks its port itself and prints it as the first line of its output.
  testing::Process peer("node", {script, "text:{\"ws\":\"hello-ws\"}"});
  std::string port;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        const std::string out = peer.Stdout();
        const size_t nl = out.find('\n');
        // The port is taken only once its line feed has arrived. Without this, a partial read
        // could yield "41" for port 41873.
        if (nl == std::string::npos) return false;
        port = out.substr(0, nl);
        return true;
      },
      seconds(30)))
      << peer.Stderr();
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("ws", "websocket",
           R"({"url":"ws://127.0.0.1:)" + port + R"(/feed","token":"wt"})");
  EXPECT_TRUE(rig.SinkHas("hello-ws")) << AllBodies(rig.sink)
                                       << rig.service.log().Text();
  // The peer prints the Authorization header it was given, so this shows that the flow's token
  // went out as a bearer token. The message has reached the sink by now, so the connection was
  // made before this line is read.
  EXPECT_NE(peer.Stdout().find("auth Bearer wt"), std::string::npos);
}

TEST(PullIntakeTest, DatabaseStatisticsReachTheSink) {
  if (!testing::PostgresServer::present()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed";
  }
  testing::PostgresServer& pg = testing::PostgresServer::Shared();
  ASSERT_TRUE(pg.ready()) << pg.Why();
  // MongoDB is played by a fake server inside the test, so only PostgreSQL has to be installed.
  mongo::testutil::FakeServer mongo;
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("pgstats", "postgresql_metrics",
           R"({"url":")" + pg.Url() + R"(","interval_seconds":1})");
  rig.Flow("mongostats", "mongodb_metrics",
           R"({"url":")" + mongo.Uri() + R"(","interval_seconds":1})");
  EXPECT_TRUE(rig.SinkHas("xact_commit")) << AllBodies(rig.sink)
                                          << rig.service.log().Text();
  // template1 is a database that PostgreSQL creates with a new cluster, so its name shows that the
  // statistics cover more than a database made for the test.
  EXPECT_TRUE(rig.SinkHas("template1"));
  EXPECT_TRUE(rig.SinkHas("connections_available")) << AllBodies(rig.sink);
  // The fake keeps the commands it received, which shows that the statistics came from a
  // serverStatus call.
  EXPECT_FALSE(mongo.Commands("serverStatus").empty());
}

// A queue of raw messages and a queue of S3 notices, the notice's object
// gzipped in s3rver: both flows' records reach the sink and every message
// is deleted once stored.
TEST(PullIntakeTest, SqsMessagesAndS3NoticesReachTheSink) {
  std::string why;
  // On failure the pointer is null and the reason is in why, which becomes the skip message.
  auto s3rver = aws::testutil::S3rver::Start("logs", &why);
  if (s3rver == nullptr) GTEST_SKIP() << why;
  // s3rver takes only its own pair; the SQS fakes check the same.
  const aws::Credentials keys{"S3RVER", "S3RVER", ""};
  const aws::S3Client s3({.region = "us-east-1",
                          .endpoint = s3rver->Endpoint(),
                          .credentials = aws::StaticCredentials(keys)},
                         true);
  // The key has a space in it, which matters for the notice below. The body is two JSON lines,
  // gzipped, so their text can only show up in the sink if the flow unpacks the object. The last
  // line has no line feed and must still count as a record.
  ASSERT_TRUE(s3.Put(base::Context(),
                     {.bucket = "logs", .key = "app/day 1.log.gz",
                      .body = transport::Gzip("{\"msg\":\"from-s3-1\"}\n"
                                              "{\"msg\":\"from-s3-2\"}")
                                  .value(),
                      .content_type = "text/plain"})
                  .ok());
  aws::testutil::SqsFake raw(keys), notices(keys);
  raw.Add(R"({"msg":"from-sqs"})");
  // S3 notices write keys in URL-encoded form, with "+" for a space. The flow has to decode
  // "app/day+1.log.gz" to "app/day 1.log.gz", or it would ask for an object that was never stored.
  notices.Add(R"({"Records":[{"s3":{"bucket":{"name":"logs"},)"
              R"("object":{"key":"app/day+1.log.gz"}}}]})");
  // The part common to both configurations, without braces: each flow adds its own members and
  // closes the object.
  const std::string creds =
      R"("region":"us-east-1","access_key":"S3RVER","secret_key":"S3RVER")";
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("sqs", "aws_sqs",
           "{" + creds + R"(,"queue_url":")" + raw.QueueUrl() +
               R"(","sqs_endpoint":")" + raw.Endpoint() + "\"}");
  // This flow reads notices from SQS and fetches the objects from s3rver, so it needs both
  // endpoints. Path style puts the bucket in the URL's path, as a loopback address has no host
  // name per bucket. The ndjson format makes each line of the object a record.
  rig.Flow("s3n", "aws_s3",
           "{" + creds + R"(,"queue_url":")" + notices.QueueUrl() +
               R"(","sqs_endpoint":")" + notices.Endpoint() +
               R"(","s3_endpoint":")" + s3rver->Endpoint() +
               R"(","path_style":true,"format":"ndjson"})");
  EXPECT_TRUE(rig.SinkHas("from-sqs")) << AllBodies(rig.sink)
                                       << rig.service.log().Text();
  EXPECT_TRUE(rig.SinkHas("from-s3-2")) << AllBodies(rig.sink)
                                        << rig.service.log().Text();
  EXPECT_TRUE(rig.SinkHas("from-s3-1"));
  // The sizes are polled because a point can reach the sink before its message has been deleted
  // from the queue.
  EXPECT_TRUE(testing::PollUntil(
      [&] { return raw.Size() == 0 && notices.Size() == 0; }, seconds(30)));
  // Covers both queues with one sum: neither fake may have counted a request under this heading,
  // so the flows signed with the configured pair.
  EXPECT_EQ(raw.Counts()["bad signature"] + notices.Counts()["bad signature"],
            0);
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
