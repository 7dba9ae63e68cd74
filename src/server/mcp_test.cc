/*
 * Checks the tool table built from the API definition, the requests that tool calls turn into, and
 * the decoding of JSON-RPC messages. Build and Tool fetch the table and one entry of it, while Api
 * takes the place of the management handler and records in a Seen what reached it. Tool counts and
 * some schemas are compared exactly, so adding an operation to a covered area of the definition
 * means updating the numbers here.
 */
#include "src/server/mcp.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/base/json/parse.h"
#include "src/web/openapi.h"

namespace quorvane::server {
namespace {

using base::json::Value;

// A failed build is recorded with EXPECT and returned as null, because ASSERT macros work only in
// functions returning void. Each caller therefore asserts on the pointer first.
std::unique_ptr<Mcp> Build() {
  base::Result<std::unique_ptr<Mcp>> m =
      Mcp::Build(web::OpenApiDefinition(), /*with_cluster=*/true);
  EXPECT_TRUE(m.ok()) << m.error().message();
  return m.ok() ? std::move(*m) : nullptr;
}

// Searches the write list because it holds every tool. The reference points into `m`, which must
// outlive it. For an unknown name the static empty tool keeps the reference valid after the
// failure is recorded.
const McpTool& Tool(const Mcp& m, std::string_view name) {
  for (const McpTool* t : m.Tools("write")) {
    if (t->name == name) return *t;
  }
  ADD_FAILURE() << "no tool " << name;
  static McpTool none;
  return none;
}

TEST(McpTest, ToolsOfEachPermission) {
  std::unique_ptr<Mcp> m = Build();
  ASSERT_NE(m, nullptr);
  // The write list includes the read tools, so 30 tools in all means 16 that are not GET.
  EXPECT_EQ(m->Tools("read").size(), 14u);
  EXPECT_EQ(m->Tools("write").size(), 30u);
  for (const McpTool* t : m->Tools("read")) {
    EXPECT_EQ(t->method, "GET") << t->name;
    EXPECT_TRUE(t->read_only);
  }
  std::set<std::string> names;
  for (const McpTool* t : m->Tools("write")) names.insert(t->name);
  for (const char* absent : {"listFailures", "getFailureSample",
                             "replayFailure", "deleteFailure",
                             "getOpenAPIDefinition"}) {
    EXPECT_EQ(names.count(absent), 0u) << absent;
  }
  // Without the cluster manager: no worker tools, no deployment, no
  // ingress address.
  base::Result<std::unique_ptr<Mcp>> lone =
      Mcp::Build(web::OpenApiDefinition(), false);
  ASSERT_TRUE(lone.ok());
  // Leaves 20: seven worker tools, one for deployment and two for the ingress address are gone.
  EXPECT_EQ((*lone)->Tools("write").size(), 30u - 7 - 1 - 2);
}

TEST(McpTest, InputSchemas) {
  std::unique_ptr<Mcp> m = Build();
  ASSERT_NE(m, nullptr);
  // Compared as text, which also fixes the sorted member order, the empty description that was
  // filled in, and the absence of "$defs".
  EXPECT_EQ(Tool(*m, "getFlow").input_schema_json,
            R"({"additionalProperties":false,"properties":{"id":{)"
            R"("description":"","type":"string"}},"required":["id"],)"
            R"("type":"object"})");
  const Value& save = Tool(*m, "saveFlow").input_schema;
  EXPECT_EQ(save.Find("properties")->Find("body")->Find("$ref")->string_value(),
            "#/$defs/Flow");
  std::set<std::string> defs;
  for (const auto& [name, v] : save.Find("$defs")->object()) defs.insert(name);
  // The body names only Flow; the other four are there because references inside collected schemas
  // are followed in turn.
  EXPECT_EQ(defs, (std::set<std::string>{"Flow", "RouteCondition", "RouteRule",
                                          "Routing", "Source"}));
  EXPECT_EQ(Tool(*m, "listFlows").input_schema.Find("required"), nullptr);
  EXPECT_EQ(Tool(*m, "getFlow").description,
            "读取数据流. 数据流草稿及当前 revision；保存前先读取。");
}

// `calls` tells a request that was never sent from one that arrived with empty fields.
struct Seen {
  std::string method, target, path, body, auth, content_type, cookie;
  int calls = 0;
};

// The handler keeps the pointer, so `seen` must outlive it; status and body are copied.
http::Handler Api(Seen* seen, int status, std::string body) {
  return [seen, status, body](http::Request& r, http::Response& w) {
    ++seen->calls;
    seen->method = r.method;
    seen->target = r.target;
    seen->path = r.path;
    seen->body = r.body;
    seen->auth = std::string(r.headers.Get("Authorization"));
    seen->content_type = std::string(r.headers.Get("Content-Type"));
    seen->cookie = std::string(r.headers.Get("Cookie"));
    w.WriteHeader(status);
    w.Write(body);
  };
}

TEST(McpTest, Calls) {
  std::unique_ptr<Mcp> m = Build();
  ASSERT_NE(m, nullptr);
  http::Request in;
  in.headers.Add("Authorization", "Bearer k");
  // Present so that the check for an empty cookie below proves it was not forwarded.
  in.headers.Add("Cookie", "quorvane_session=s");
  in.headers.Add("Origin", "http://x");
  // In the order of the rows: path escaping and refused path values, schema violations, arguments
  // that are not an object, then non-string and query parameters. An empty target together with an
  // empty text means that only the start of the message is checked.
  const struct {
    const char* tool;
    const char* args;
    const char* target;  // "" when nothing may be sent
    const char* text;    // "" for the API's body
    bool is_error;
  } cases[] = {
      {"getFlow", R"({"id":"a b"})", "/api/v1/flows/a%20b", "", false},
      {"getFlow", R"({"id":".."})", "", "invalid path parameter id", true},
      {"getFlow", R"({"id":"a/b"})", "", "invalid path parameter id", true},
      {"getFlow", R"({"id":"a\\b"})", "", "invalid path parameter id", true},
      {"getFlow", R"({"id":""})", "", "invalid path parameter id", true},
      {"getFlow", R"({"id":"x","body":{}})", "", "", true},
      {"getFlow", "{}", "", "", true},
      {"getFlow", R"([1])", "", "arguments must be a JSON object", true},
      {"getFlow", "null", "", "arguments must be a JSON object", true},
      {"removeWorker", R"({"id":"w","force":true})",
       "/api/v1/workers/w?force=true", "", false},
      {"listAuditLogs", R"({"limit":20,"actor":"admin"})",
       "/api/v1/audit-logs?actor=admin&limit=20", "", false},
      {"listFlows", "", "/api/v1/flows", "", false},
  };
  for (const auto& c : cases) {
    Seen seen;
    Mcp::CallResult res =
        m->Call(Tool(*m, c.tool), c.args, in, Api(&seen, 200, "{\"a\":1}\n"));
    EXPECT_EQ(res.is_error, c.is_error) << c.tool << c.args << res.text;
    if (*c.target == '\0') {
      EXPECT_EQ(seen.calls, 0) << c.args;
      if (*c.text != '\0') {
        EXPECT_EQ(res.text, c.text);
      }
      // Picks the two rows the schema refuses, an undeclared "body" and a missing id. Just the
      // prefix is compared, since the rest is the validator's wording.
      if (std::string_view(c.args).find("body") != std::string_view::npos ||
          std::string_view(c.args) == "{}") {
        EXPECT_EQ(res.text.rfind("invalid arguments: ", 0), 0u) << res.text;
      }
      continue;
    }
    // The audit log row passes limit before actor but expects actor first, so the query order does
    // not follow the arguments.
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(res.text, "{\"a\":1}\n");
    EXPECT_EQ(seen.auth, "Bearer k");
    EXPECT_EQ(seen.content_type, "application/json");
    EXPECT_EQ(seen.cookie, "");
  }

  // The body goes as written; an API error becomes the tool's error.
  Seen seen;
  // The number is above the int64 maximum and has more digits than a double can hold, so it
  // survives only if the body is cut from the raw text.
  Mcp::CallResult res = m->Call(
      Tool(*m, "saveDestination"),
      R"({"id":"d","body":{"id":"d","name":"n","config":{"n":12345678901234567890}}})",
      in, Api(&seen, 404, "flow not found\n"));
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body,
            R"({"id":"d","name":"n","config":{"n":12345678901234567890}})");
  EXPECT_TRUE(res.is_error);
  EXPECT_EQ(res.text, "HTTP 404: flow not found\n");
}

// Ids are compared as JSON text, so the string id is expected with its quotes. The null id and the
// numeric params show that a present member of the wrong type is refused, not treated as absent.
TEST(McpTest, DecodeJsonRpc) {
  const struct {
    const char* body;
    bool ok;
    const char* id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", true, "1"},
      {R"({"jsonrpc":"2.0","id":"a","method":"x","params":{}})", true, "\"a\""},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", true, ""},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", false, ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", false, ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","params":3})", false, ""},
      {R"({"jsonrpc":"2.0","id":1})", false, ""},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", false, ""},
      {"{", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    base::Result<JsonRpcMessage> m = DecodeJsonRpc(c.body);
    EXPECT_EQ(m.ok(), c.ok) << c.body;
    if (m.ok()) {
      EXPECT_EQ(m->id, c.id);
    }
  }
  // The brackets balance and the JSON is well formed, so the depth, 100 arrays against a limit of
  // 64, is what makes it fail.
  std::string deep(100, '[');
  EXPECT_FALSE(DecodeJsonRpc(R"({"jsonrpc":"2.0","id":1,"method":"x","params":)" +
                             deep + std::string(100, ']') + "}")
                   .ok());
}

}  // namespace
}  // namespace quorvane::server
