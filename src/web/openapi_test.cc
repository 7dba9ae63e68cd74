/*
 * Checks the API definition built into the program twice over: its bytes must equal the source
 * file's and parse as JSON, and its operations must match a fixed table. The first test needs an
 * environment variable naming the source directory, while the second works on the embedded bytes
 * alone. An operation added to the definition, or renamed, has to be entered in the table as well.
 */
#include "src/web/openapi.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "src/base/json/parse.h"

namespace quorvane::web {
namespace {

TEST(OpenApiTest, EmbeddedIsTheSourceFileAndJson) {
  const char* dir = std::getenv("QUORVANE_SOURCE_DIR");
  // Building a std::string from a null pointer is undefined, so an unset variable stops the test
  // here.
  ASSERT_NE(dir, nullptr);
  // Binary mode turns off newline translation, which would break a byte-for-byte comparison on
  // some platforms.
  std::ifstream in(std::string(dir) + "/src/web/openapi.yaml",
                   std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  EXPECT_EQ(OpenApiDefinition(), file.str());

  base::Result<base::json::Value> doc =
      base::json::Parse(OpenApiDefinition());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Find("openapi")->string_value(), "3.0.3");
  // Fatal on a mismatch, because the next check indexes the first element.
  ASSERT_EQ(doc->Find("servers")->array().size(), 1u);
  EXPECT_EQ(doc->Find("servers")->array()[0].Find("url")->string_value(),
            "/api/v1");
}

// Every route an API key may use is listed under its operation name; the
// session-only routes are not.
TEST(OpenApiTest, OperationsOfTheRouteTable) {
  base::Result<base::json::Value> doc =
      base::json::Parse(OpenApiDefinition());
  ASSERT_TRUE(doc.ok());
  std::map<std::string, std::string> ops;  // operationId -> "METHOD path"
  for (const auto& [path, item] : doc->Find("paths")->object()) {
    // Every key of a path item is read as a method, so a path item may hold operations only. For
    // example, get under /flows with the ID listFlows is stored as "get /flows" under listFlows.
    for (const auto& [method, op] : item.object()) {
      ops[op.Find("operationId")->string_value()] = method + " " + path;
    }
  }
  const std::map<std::string, std::string> want = {
      {"getIngressSettings", "get /settings/ingress"},
      {"saveIngressSettings", "put /settings/ingress"},
      {"getFailureSample", "get /failures/{id}/sample"},
      {"listWorkers", "get /workers"},
      {"getWorker", "get /workers/{id}"},
      {"createJoinToken", "post /workers/join-tokens"},
      {"updateWorker", "patch /workers/{id}"},
      {"drainWorker", "post /workers/{id}/drain"},
      {"resumeWorker", "post /workers/{id}/resume"},
      {"removeWorker", "delete /workers/{id}"},
      {"getDeployment", "get /flows/{id}/deployment"},
      {"getWorkspaceSettings", "get /settings/workspace"},
      {"saveWorkspaceSettings", "put /settings/workspace"},
      {"listAuditLogs", "get /audit-logs"},
      {"getOpenAPIDefinition", "get /openapi.yaml"},
      {"listDestinationTypes", "get /destination-types"},
      {"listSourceTypes", "get /source-types"},
      {"diagnoseConnection", "post /diagnostics"},
      {"listFlows", "get /flows"},
      {"saveFlow", "put /flows/{id}"},
      {"getFlow", "get /flows/{id}"},
      {"publishFlow", "post /flows/{id}/publish"},
      {"observeFlow", "get /flows/{id}/observe"},
      {"stopFlow", "post /flows/{id}/stop"},
      {"startFlow", "post /flows/{id}/start"},
      {"deleteFlow", "delete /flows/{id}"},
      {"listDestinations", "get /destinations"},
      {"saveDestination", "put /destinations/{id}"},
      {"getDestination", "get /destinations/{id}"},
      {"deleteDestination", "delete /destinations/{id}"},
      {"previewPipeline", "post /pipeline/preview"},
      {"getStatus", "get /status"},
      {"listFailures", "get /failures"},
      {"replayFailure", "post /failures/{id}/replay"},
      {"deleteFailure", "delete /failures/{id}"},
  };
  // Compares whole maps, so an operation with an ID not in the table fails just as a missing one
  // does.
  EXPECT_EQ(ops, want);
}

}  // namespace
}  // namespace quorvane::web
