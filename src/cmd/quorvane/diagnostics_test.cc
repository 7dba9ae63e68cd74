// Diagnostics end to end in the running program: the console posts the
// form being edited to the management server, which relays it to the local
// worker; the worker probes loopback servers and the report comes back.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/strconv.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

std::vector<std::string> Checks(const base::json::Value& report) {
  std::vector<std::string> out;
  const base::json::Value* checks = report.Find("checks");
  if (checks == nullptr || !checks->is_array()) return out;
  for (const base::json::Value& c : checks->array()) {
    out.push_back(c.Find("name")->string_value() + "/" +
                  c.Find("state")->string_value());
  }
  return out;
}

TEST(DiagnosticsEndToEndTest, ProbesRunOnTheWorkerWithStoredSecrets) {
  // Refuses HEAD, as many write endpoints do.
  auto refuse_head = [](const ReceivedRequest&) {
    return CannedResponse{.status = 405};
  };
  HttpTestServer stored_at(refuse_head);
  HttpTestServer elsewhere(refuse_head);

  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/web",
             R"({"name":"web","type":"http","config":{"url":")" +
                 stored_at.url() +
                 R"(/in","username":"u","password":"s3cret"}})");

  // The local worker reports healthy a moment after the start.
  auto diagnose = [&](const std::string& body) {
    testing::HttpResponse r;
    testing::PollUntil(
        [&] {
          r = console.Call("POST", "/api/v1/diagnostics", body);
          return r.status != 409;
        },
        std::chrono::seconds(30));
    return r;
  };
  auto destination = [](const std::string& url) {
    return R"({"target":"destination","mode":"connect","destination":{"id":"web","name":"web","type":"http","config":{"url":")" +
           url + R"(/in","username":"u","password":"********"}}})";
  };

  testing::HttpResponse r = diagnose(destination(stored_at.url()));
  ASSERT_EQ(r.status, 200) << r.body;
  base::Result<base::json::Value> report = base::json::Parse(r.body);
  ASSERT_TRUE(report.ok()) << r.body;
  EXPECT_EQ(report->Find("state")->string_value(), "partial");
  EXPECT_EQ(Checks(*report),
            (std::vector<std::string>{"configuration/passed",
                                      "connection/passed", "request/unknown",
                                      "write_permission/unknown"}));
  EXPECT_FALSE(report->Find("worker_id")->string_value().empty());
  ASSERT_EQ(stored_at.requests().size(), 1u);
  EXPECT_EQ(stored_at.requests()[0].method, "HEAD");
  EXPECT_EQ(stored_at.requests()[0].Header("Authorization"),
            "Basic " + base::Base64Encode("u:s3cret"));

  // Another address gets the mask, never the stored secret.
  r = diagnose(destination(elsewhere.url()));
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(elsewhere.requests().size(), 1u);
  EXPECT_EQ(elsewhere.requests()[0].Header("Authorization"),
            "Basic " + base::Base64Encode("u:********"));

  // A push source has nothing to probe and, without a running flow,
  // nothing to sample.
  r = diagnose(
      R"({"target":"source","mode":"sample","source":{"type":"opentelemetry","config":{"token":"t"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  report = base::json::Parse(r.body);
  EXPECT_EQ(Checks(*report), (std::vector<std::string>{"configuration/passed",
                                                       "sample/unknown"}));

  r = console.Call("POST", "/api/v1/diagnostics",
                   R"({"target":"destination","mode":"sample"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "诊断类型无效\n");
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
