// Flows delivering to telemetry destinations, end to end in the running
// program: the destination and flow are configured through the management
// API, a record is pushed to the ingest listener, and what arrives at a
// loopback peer (a Loki push; an OTLP export or a Vector push over gRPC)
// carries it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "opentelemetry/proto/collector/logs/v1/logs_service.pb.h"
#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/destination/testutil/grpc_peer.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"
#include "vector.pb.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;


// Calls `done` until it returns true or `limit` runs out, sleeping 100 ms after each failed try.
// `done` may run many times, so whatever it sends is sent again on each try.
template <typename F>
bool Eventually(F&& done, milliseconds limit = seconds(60)) {
  return testing::PollUntil(
      [&] {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(100));
        return false;
      },
      limit);
}

// Covers the HTTP path: the peer answers 204 to everything and keeps the requests it got, which
// the test then reads back. The peer and the directory are declared before the service, so they
// are destroyed after it and stay usable while it shuts down.
TEST(TelemetryDestinationTest, LokiReceivesThePushedRecord) {
  HttpTestServer loki(
      [](const ReceivedRequest&) { return CannedResponse{.status = 204}; });

  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();

  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/loki",
             R"({"name":"loki","type":"loki","url":")" + loki.url() +
                 R"(/base/","config":{"label_keys":"service"}})");
  console.Ok("PUT", "/api/v1/flows/app",
             R"({"name":"app","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"loki"})");
  console.Ok("POST", "/api/v1/flows/app/publish");

  testing::HttpClient ingest("http://" + service.options().ingest_listen);
  // The push is repeated until the listener takes it, as a published flow need not be served the
  // moment the publish call returns. The loop ends at the first 200 or 204.
  ASSERT_TRUE(Eventually([&] {
    base::Result<testing::HttpResponse> r =
        ingest.Do({"POST",
                   "/ingest/app",
                   {{"Authorization", "Bearer push-token"},
                    {"Content-Type", "application/json"}},
                   R"({"message":"hello loki","service":"shop"})"});
    return r.ok() && (r->status == 200 || r->status == 204);
  }));

  // An accepted push says nothing about delivery, so the peer is polled separately; the service
  // log is printed if nothing arrives.
  ASSERT_TRUE(Eventually([&] { return !loki.requests().empty(); }))
      << service.log().Text();
  const ReceivedRequest got = loki.requests()[0];
  // The destination URL ends in "/base/", so this also checks that the push path is appended to
  // the configured prefix with a single slash between them.
  EXPECT_EQ(got.target, "/base/loki/api/v1/push");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  base::Result<base::json::Value> doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc.ok()) << got.body;
  // In Loki's push format each entry of a stream's `values` is a pair of timestamp and line, so
  // index 1 of the first entry is the record's text.
  const base::json::Value& stream = doc->Find("streams")->array()[0];
  EXPECT_EQ(stream.Find("values")->array()[0].array()[1].string_value(),
            "hello loki")
      << got.body;
}

// Runs both gRPC destination types against one collector and one service. The cases share the
// collector's call list, so each must find its own call by position.
TEST(TelemetryDestinationTest, GrpcCollectorsReceiveThePushedRecord) {
  destination::testutil::GrpcPeer collector;

  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  testing::HttpClient ingest("http://" + service.options().ingest_listen);

  struct Case {
    std::string kind, method;
  };
  // A gRPC method name is "/package.Service/Method"; the peer reports it in that form, which shows
  // which API the destination called.
  const std::vector<Case> cases = {
      {"opentelemetry_grpc",
       "/opentelemetry.proto.collector.logs.v1.LogsService/Export"},
      {"vector", "/vector.Vector/PushEvents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The first six characters of the type keep the flow names distinct: "app-opente" and
    // "app-vector".
    const std::string flow = "app-" + c.kind.substr(0, 6);
    console.Ok("PUT", "/api/v1/destinations/" + c.kind,
               R"({"name":")" + c.kind + R"(","type":")" + c.kind +
                   R"(","url":"http://)" + collector.address() +
                   R"(","config":{"token":"t-)" + c.kind + R"("}})");
    console.Ok("PUT", "/api/v1/flows/" + flow,
               R"({"name":")" + flow +
                   R"(","source":{"type":"http_server","config":)"
                   R"({"token":"push-token"}},"destination_id":")" +
                   c.kind + R"("})");
    console.Ok("POST", "/api/v1/flows/" + flow + "/publish");

    // The count is taken before the push, so it is also the index of the first call that arrives
    // afterwards. If the first case left one call, `before` is 1 in the second, the wait ends at a
    // count of 2 and `calls()[1]` is read.
    const size_t before = collector.call_count();
    ASSERT_TRUE(Eventually([&] {
      base::Result<testing::HttpResponse> r =
          ingest.Do({"POST",
                     "/ingest/" + flow,
                     {{"Authorization", "Bearer push-token"},
                      {"Content-Type", "application/json"}},
                     R"({"message":"hello )" + c.kind +
                         R"(","service":"shop"})"});
      return r.ok() && (r->status == 200 || r->status == 204);
    }));
    ASSERT_TRUE(Eventually([&] { return collector.call_count() > before; }))
        << service.log().Text();
    const destination::testutil::GrpcPeerCall got = collector.calls()[before];
    EXPECT_EQ(got.method, c.method);
    // The configured token must arrive as a bearer credential in the call's metadata, "Bearer
    // t-vector" for the second case. The count is asserted first because the next line
    // dereferences what `find` returns.
    ASSERT_EQ(got.metadata.count("authorization"), 1u);
    EXPECT_EQ(got.metadata.find("authorization")->second, "Bearer t-" + c.kind);
    std::string message;
    // The two protocols carry the record differently: Vector keeps it as a map of fields with the
    // text under "message", while OTLP puts the text in the log record's body, nested under
    // resource and scope. Both branches reduce it to `message` for one comparison.
    if (c.kind == "vector") {
      ::vector::PushEventsRequest push;
      ASSERT_TRUE(push.ParseFromString(got.body));
      // Exactly one event is asserted before index 0 is read.
      ASSERT_EQ(push.events_size(), 1);
      message =
          push.events(0).log().value().map().fields().at("message").raw_bytes();
    } else {
      opentelemetry::proto::collector::logs::v1::ExportLogsServiceRequest req;
      ASSERT_TRUE(req.ParseFromString(got.body));
      message = req.resource_logs(0)
                    .scope_logs(0)
                    .log_records(0)
                    .body()
                    .string_value();
    }
    EXPECT_EQ(message, "hello " + c.kind);
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
