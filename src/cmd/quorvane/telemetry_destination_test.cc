// A flow delivering to a telemetry destination of the HTTP family, end to
// end in the running program: the destination and flow are configured
// through the management API, a record is pushed to the ingest listener,
// and the Loki push that arrives at a loopback peer carries it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;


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
  ASSERT_TRUE(Eventually([&] {
    base::Result<testing::HttpResponse> r =
        ingest.Do({"POST",
                   "/ingest/app",
                   {{"Authorization", "Bearer push-token"},
                    {"Content-Type", "application/json"}},
                   R"({"message":"hello loki","service":"shop"})"});
    return r.ok() && (r->status == 200 || r->status == 204);
  }));

  ASSERT_TRUE(Eventually([&] { return !loki.requests().empty(); }))
      << service.log().Text();
  const ReceivedRequest got = loki.requests()[0];
  EXPECT_EQ(got.target, "/base/loki/api/v1/push");
  EXPECT_EQ(got.Header("Content-Type"), "application/json");
  base::Result<base::json::Value> doc = base::json::Parse(got.body);
  ASSERT_TRUE(doc.ok()) << got.body;
  const base::json::Value& stream = doc->Find("streams")->array()[0];
  EXPECT_EQ(stream.Find("values")->array()[0].array()[1].string_value(),
            "hello loki")
      << got.body;
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
