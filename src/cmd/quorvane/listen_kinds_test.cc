// Sources of the DNS-server and agent families end to end in the running
// program: a flow configured through the management API takes a DNSTap
// Frame Streams session on its own listener, or a Datadog agent's posts on
// the ingest listener, and an HTTP destination on loopback receives what
// they carried.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/source/framestream.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/tcp_conn.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// What the destination received, all bodies joined.
std::string Received(const HttpTestServer& sink) {
  std::string all;
  // The newline keeps neighbouring bodies apart, so a search can't match text that starts in one
  // request and ends in the next.
  for (const ReceivedRequest& r : sink.requests()) all += r.body + "\n";
  return all;
}

// A fixture with one HTTP destination named "sink" already saved, to which a test adds a flow with
// its own source. Member order matters: the console reads its address from the service's options,
// so the service must be built first, and on teardown the service goes before the directory it
// writes to and the server it delivers to.
class ListenKindsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.WaitStarted()) << service_.log().Text();
    ASSERT_TRUE(console_.Login());
    console_.Ok("PUT", "/api/v1/destinations/sink",
                R"({"name":"sink","type":"http","url":")" + sink_.url() +
                    R"(/in"})");
  }

  // Saves a flow to the sink and publishes it. The source is spliced in unquoted, so it must be a
  // complete JSON object. Returning doesn't mean the worker is serving the flow yet, which is why
  // the tests then wait for a port or retry their posts.
  void Flow(const std::string& id, const std::string& source) {
    console_.Ok("PUT", "/api/v1/flows/" + id,
                R"({"name":")" + id + R"(","source":)" + source +
                    R"(,"destination_id":"sink"})");
    console_.Ok("POST", "/api/v1/flows/" + id + "/publish");
  }

  // Each try searches all requests received so far, so a match may sit in an earlier one, and the
  // order in which a test checks its texts need not follow the order of arrival.
  bool SinkHas(const std::string& part) {
    return testing::PollUntil(
        [&] { return Received(sink_).find(part) != std::string::npos; },
        seconds(60));
  }

  HttpTestServer sink_{
      [](const ReceivedRequest&) { return CannedResponse{.status = 204}; }};
  testing::TempDir dir_;
  InProcessService service_{dir_.path()};
  Console console_{service_.options().admin_listen};
};

TEST_F(ListenKindsTest, DnstapSessionReachesTheDestination) {
  const int port = testing::FreePort();
  Flow("dns", R"({"type":"dnstap","config":{"address":"127.0.0.1:)" +
                  std::to_string(port) + R"("}})");
  // The worker binds the listener at its next sync.
  ASSERT_TRUE(testing::WaitForTcp(port, seconds(60))) << service_.log().Text();

  using source::EncodeFsControl;
  using source::FsControlType;
  const std::string ct = "protobuf:dnstap.Dnstap";
  // identity "ns1", type MESSAGE, a client query.
  const std::string message("\x0a\x03ns1\x72\x02\x08\x05\x78\x01", 11);
  auto conn = testing::TcpConn::Dial(port);
  ASSERT_TRUE(conn.ok());
  // The whole session is sent in one go without waiting for ACCEPT, so the listener may find
  // START, the data frame and STOP already buffered when it handles READY. The reply is read
  // afterwards up to the close, which lets it be compared as one exact byte string.
  ASSERT_TRUE((*conn)->Send(EncodeFsControl({FsControlType::kReady, {ct}}) +
                            EncodeFsControl({FsControlType::kStart, {ct}}) +
                            source::EncodeFsData(message) +
                            EncodeFsControl({FsControlType::kStop, {}})));
  // ACCEPT, then FINISH once the message is durable; then the close.
  EXPECT_EQ((*conn)->ReadAll(seconds(30)),
            EncodeFsControl({FsControlType::kAccept, {ct}}) +
                EncodeFsControl({FsControlType::kFinish, {}}));
  EXPECT_TRUE(SinkHas("CLIENT_QUERY")) << Received(sink_) << "\n"
                                       << service_.log().Text();
  EXPECT_NE(Received(sink_).find("bnMx"), std::string::npos);
}

TEST_F(ListenKindsTest, DatadogAgentPostsReachTheDestination) {
  Flow("dd", R"({"type":"datadog_agent","config":{"token":"dd-token"}})");
  testing::HttpClient ingest("http://" + service_.options().ingest_listen);
  // Repeats the post until it gets a 200, then returns the body. After 60 seconds it returns
  // "status N" instead, with 0 for a transport error, so that a failed comparison with "{}\n"
  // shows the last status.
  const auto post = [&](const std::string& path, const std::string& body) {
    base::Result<testing::HttpResponse> r = {testing::HttpResponse{}};
    const bool done = testing::PollUntil(
        [&] {
          r = ingest.Do({"POST",
                         "/ingest/dd/" + path,
                         {{"DD-API-KEY", "dd-token"},
                          {"Content-Type", "application/json"}},
                         body});
          if (r.ok() && r->status == 200) return true;
          std::this_thread::sleep_for(milliseconds(100));
          return false;
        },
        seconds(60));
    return done ? r->body : "status " + std::to_string(r.ok() ? r->status : 0);
  };
  EXPECT_EQ(post("api/v1/series",
                 R"({"series":[{"metric":"dd.e2e.cpu","host":"h1",)"
                 R"("tags":["env:prod:eu"],"points":[[1700000000,2.5]],)"
                 R"("type":"gauge","interval":10}]})"),
            "{}\n");
  EXPECT_EQ(post("api/v2/logs", R"([{"message":"dd e2e log"}])"), "{}\n");
  EXPECT_TRUE(SinkHas("dd e2e log")) << Received(sink_);
  EXPECT_TRUE(SinkHas("dd.e2e.cpu")) << Received(sink_);
  // The tag "env:prod:eu" has two colons. Finding "prod:eu" unbroken shows that nothing was cut
  // off at the second one.
  EXPECT_NE(Received(sink_).find("prod:eu"), std::string::npos)
      << Received(sink_);
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
