// OTLP intake end to end in the running program: an `opentelemetry` flow
// takes the OpenTelemetry exporters' logs, metrics and traces over
// HTTP (JSON and protobuf) and over gRPC, and the points it stores reach
// a loopback HTTP destination with the exporters' trace and span
// identifiers in hex.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// The exporters' script, or empty when the npm peer is not installed.
std::string PeerScript() {
  // An unset variable gives an empty path, which the exporter test treats as a reason to skip, not
  // to fail.
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  if (root == nullptr) return std::string();
  const std::filesystem::path dir =
      std::filesystem::path(root) / "test/peers/otel";
  // The check is on the installed modules because send.js can be in the source tree while the
  // packages it loads are not.
  if (!std::filesystem::exists(dir / "node_modules/@opentelemetry")) {
    return std::string();
  }
  return (dir / "send.js").string();
}

// The shell gives a nonzero status both when node is missing and when it fails to run, so only 0
// counts as present. The redirects keep the version out of the test's own output.
bool NodeOnPath() { return std::system("node --version >/dev/null 2>&1") == 0; }

// The line feed after each body keeps the end of one request from joining the start of the next,
// so a search cannot match across two requests.
std::string AllBodies(const HttpTestServer& sink) {
  std::string all;
  for (const ReceivedRequest& r : sink.requests()) all += r.body + "\n";
  return all;
}

// The search resumes one character after each hit, so overlapping hits count: "aa" is found twice
// in "aaa". An empty part would be found at each position and once at the end, 3 times in "ab", so
// callers must pass real text.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

TEST(OtlpIntakeTest, ListenerAnswers) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  // The destination only gives the flow an id to name. This test reads the listener's answers and
  // does not look at delivery.
  console.Ok("PUT", "/api/v1/destinations/gw",
             R"({"name":"gw","url":"http://127.0.0.1:9","token":"t"})");
  console.Ok("PUT", "/api/v1/flows/otel",
             R"({"name":"otel","source":{"type":"opentelemetry","config":)"
             R"({"token":"otel-token"}},"destination_id":"gw"})");
  console.Ok("POST", "/api/v1/flows/otel/publish");

  testing::HttpClient ingest("http://" + service.options().ingest_listen);
  // A request that fails in transport becomes a default response, so the poll below sees a status
  // other than 200 and tries again.
  auto post = [&](std::string path, std::string type, std::string body) {
    base::Result<testing::HttpResponse> r =
        ingest.Do({"POST",
                   "/ingest/otel/" + path,
                   {{"Authorization", "Bearer otel-token"},
                    {"Content-Type", type}},
                   std::move(body)});
    return r.ok() ? *r : testing::HttpResponse{};
  };
  // An empty protobuf export: the listener takes the flow once the worker
  // has installed it.
  testing::HttpResponse ok;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // Zero bytes decode as a protobuf message with no fields set, so the poll can repeat this
        // request without adding records.
        ok = post("v1/logs", "application/x-protobuf", "");
        return ok.status == 200;
      },
      seconds(60)))
      << ok.status << " " << ok.body;
  EXPECT_EQ(ok.Header("Content-Type"), "application/x-protobuf");
  // A response message with no fields set encodes to zero bytes too, hence the empty body next to
  // a protobuf content type.
  EXPECT_EQ(ok.body, "");

  testing::HttpResponse json = post("v1/logs", "application/json", "{}");
  EXPECT_EQ(json.status, 200);
  // The listener ends every JSON answer with a line feed.
  EXPECT_EQ(json.body, "{}\n");

  // The final "s" is missing from the path. Flow, token and body are those that were just
  // accepted, so the refusal can only be about the path, and the message must name the three
  // accepted ones.
  testing::HttpResponse bad = post("v1/log", "application/json", "{}");
  EXPECT_GE(bad.status, 400);
  EXPECT_NE(bad.body.find("OTLP 路径应为 v1/logs、v1/metrics 或 v1/traces"),
            std::string::npos)
      << bad.body;
}

TEST(OtlpIntakeTest, ExportersOverHttpAndGrpcStoreHexIdentifiers) {
  const std::string script = PeerScript();
  // The script is looked for first, so node is not started when the packages are absent.
  if (script.empty() || !NodeOnPath()) {
    GTEST_SKIP() << "node or test/peers/otel (make deps) is not installed";
  }
  // Declared before the service, and so destroyed after it: the sink can still answer while the
  // service shuts down.
  HttpTestServer sink(
      [](const ReceivedRequest&) { return CannedResponse{.status = 200}; });

  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/sink",
             R"({"name":"sink","type":"http","url":")" + sink.url() +
                 R"(/points","config":{"encoding":"ndjson"}})");
  // The port is chosen here because the flow's configuration, the wait below and the exporter must
  // all name the same one.
  const int grpc_port = testing::FreePort();
  console.Ok("PUT", "/api/v1/flows/otel",
             R"({"name":"otel","source":{"type":"opentelemetry","config":)"
             R"({"token":"otel-token","grpc_address":"127.0.0.1:)" +
                 std::to_string(grpc_port) +
                 R"("}},"destination_id":"sink"})");
  console.Ok("POST", "/api/v1/flows/otel/publish");
  // This wait covers the gRPC listener only; the flow's path on the ingest listener is covered by
  // the retries in the loop.
  ASSERT_TRUE(testing::WaitForTcp(grpc_port)) << service.log().Text();

  const std::string http_base =
      "http://" + service.options().ingest_listen + "/ingest/otel/";
  // The protocol is handed to the script and is also part of the name looked for in the sink. The
  // two HTTP runs share the flow's ingest path, while gRPC goes to the flow's own port with no
  // path.
  struct Run {
    const char* protocol;
    std::string endpoint;
  } runs[] = {
      {"http/json", http_base},
      {"http/protobuf", http_base},
      {"grpc", "http://127.0.0.1:" + std::to_string(grpc_port)},
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.protocol);
    base::Result<base::json::Value> ids = base::json::Value();
    // The listener takes the flow once the worker has installed it.
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          // Each attempt is a new node process. A nonzero exit or output that is not JSON means
          // another try, and ids is overwritten each time, so it ends up holding the identifiers
          // of the attempt that succeeded.
          testing::Process node("node",
                                {script, run.endpoint, run.protocol, "otel-token"});
          if (node.Wait(seconds(60)) != 0) return false;
          ids = base::json::Parse(node.Stdout());
          return ids.ok();
        },
        seconds(90)))
        << service.log().Text();
    const std::string trace_id = ids->Find("trace_id")->string_value();
    const std::string span_id = ids->Find("span_id")->string_value();
    // In hex, the 16 bytes of a trace identifier take 32 characters and the 8 bytes of a span
    // identifier take 16. The sizes must be right before the poll, because an empty identifier
    // would be counted at each position of the text and pass.
    ASSERT_EQ(trace_id.size(), 32u);
    ASSERT_EQ(span_id.size(), 16u);
    // The span's point and the log record's point each carry both.
    ASSERT_TRUE(testing::PollUntil(
        [&] {
          const std::string all = AllBodies(sink);
          return Count(all, trace_id) >= 2 && Count(all, span_id) >= 2;
        },
        seconds(60)))
        << AllBodies(sink) << service.log().Text();
    const std::string all = AllBodies(sink);
    // The sink keeps the bodies of earlier runs, so the protocol in the name, as in "peer-grpc",
    // ties this check to the current one.
    EXPECT_NE(all.find("peer-" + std::string(run.protocol)), std::string::npos);
    // The exporter's counter, as a metric point.
    EXPECT_NE(all.find("orders"), std::string::npos);
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
