// The MCP endpoint and the metrics endpoints of the running service: an
// agent's client configures the service with API keys through /mcp, and a
// Prometheus server scrapes the admin and ingest listeners.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using base::json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;

// test/peers/mcp/client.js once `make deps` has installed its package.
std::string McpClient() {
  // An empty result stands for "can't run here": the source directory isn't set, the client's
  // package isn't installed, or node doesn't start. The caller turns it into a skip, so a missing
  // tool is not reported as a failure.
  const char* root = std::getenv("QUORVANE_SOURCE_DIR");
  if (root == nullptr) return std::string();
  const std::filesystem::path dir =
      std::filesystem::path(root) / "test/peers/mcp";
  if (!std::filesystem::exists(dir / "node_modules/@modelcontextprotocol")) {
    return std::string();
  }
  if (std::system("node --version >/dev/null 2>&1") != 0) return std::string();
  return (dir / "client.js").string();
}

// Runs the client and answers its JSON output (null when it failed).
Value RunClient(const std::string& script, const std::string& url,
                const std::string& key, std::vector<std::string> args) {
  // The argument list is taken by value and gets the fixed part in front, so {"list"} runs as node
  // with script, url, key, list.
  args.insert(args.begin(), {script, url, key});
  testing::Process node("node", args);
  const int rc = node.Wait(seconds(60));
  // These checks don't stop the function: even after a non-zero exit the output is parsed, and
  // both streams are printed if that fails too.
  EXPECT_EQ(rc, 0) << node.Stderr();
  base::Result<Value> v = base::json::Parse(node.Stdout());
  EXPECT_TRUE(v.ok()) << node.Stdout() << node.Stderr();
  return v.ok() ? *v : Value();
}

// Creates a key over the console session and returns its token, or an empty string if the answer
// doesn't parse or has none. The key's name is built from the permission, so "write" gives
// "agent-write", the name the audit check later expects.
std::string NewKey(const Console& console, const std::string& permission) {
  testing::HttpResponse r = console.Call(
      "POST", "/api/v1/api-keys",
      R"({"name":"agent-)" + permission + R"(","permission":")" + permission +
          R"(","expires_in_days":30})");
  EXPECT_EQ(r.status, 201) << r.body;
  base::Result<Value> created = base::json::Parse(r.body);
  const Value* token = created.ok() ? created->Find("token") : nullptr;
  return token != nullptr ? token->string_value() : std::string();
}

// Sends a minimal JSON-RPC ping with exactly the caller's headers plus the content type and
// Accept. Since the headers are a list and not a map, a caller can repeat a name, as the case with
// two Authorization headers does.
testing::HttpResponse PostMcp(const testing::HttpClient& http,
                              testing::HeaderList headers) {
  headers.emplace_back("Content-Type", "application/json");
  headers.emplace_back("Accept", "application/json, text/event-stream");
  base::Result<testing::HttpResponse> r = http.Do(
      {"POST", "/mcp", headers,
       R"({"jsonrpc":"2.0","id":1,"method":"ping"})"});
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : testing::HttpResponse();
}

// Goes through the endpoint in stages that build on each other: switched off, switched on and
// probed with raw requests, then driven by a real MCP client. The keys are made first because the
// raw requests already need one. The client stage needs node and is skipped without it, after the
// raw requests have been checked.
TEST(McpEndpointTest, AgentConfiguresTheServiceWithApiKeys) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  const std::string admin = service.options().admin_listen;
  Console console(admin);
  ASSERT_TRUE(console.Login());
  const std::string read_key = NewKey(console, "read");
  const std::string write_key = NewKey(console, "write");
  ASSERT_FALSE(read_key.empty());
  testing::HttpClient http("http://" + admin);
  const std::string bearer = "Bearer " + write_key;

  // Switched off, the endpoint looks absent, whatever the request holds.
  for (const char* method : {"GET", "POST", "DELETE"}) {
    base::Result<testing::HttpResponse> off = http.Do(
        {method, "/mcp", {{"Origin", "http://evil.example/x"}}, ""});
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(off->status, 404) << method;
    EXPECT_EQ(off->body, "404 page not found\n");
  }
  // The setting applies to the running service: the next requests, without a restart, are expected
  // to meet the origin and key checks and no longer a 404.
  console.Ok("PUT", "/api/v1/settings/mcp", R"({"enabled":true})");

  const std::string origin = "http://" + admin;
  // Each row breaks one rule. The origin and Host rows carry a valid key, so their 403 can't be
  // due to the key. A single trailing slash is enough to make an origin differ, and two copies of
  // a valid Authorization header count as no key at all.
  const struct {
    testing::HeaderList headers;
    int status;
    const char* body;
  } refusals[] = {
      {{{"Origin", origin + "/"}, {"Authorization", bearer}}, 403,
       "来源校验失败\n"},
      {{{"Origin", "null"}, {"Authorization", bearer}}, 403, "来源校验失败\n"},
      {{{"Authorization", bearer}, {"Authorization", bearer}}, 401,
       "MCP 需要 API Key\n"},
      {{}, 401, "MCP 需要 API Key\n"},
      {{{"Authorization", "Bearer qv_api_nope"}}, 401,
       "API Key 无效或已过期\n"},
      {{{"Host", "attacker.example"}, {"Authorization", bearer}}, 403,
       "invalid Host header\n"},
  };
  for (const auto& c : refusals) {
    testing::HttpResponse r = PostMcp(http, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    // A 401 has to carry the challenge that tells a client which scheme to use; the 403 rows make
    // no claim about it.
    if (c.status == 401) {
      EXPECT_EQ(r.Header("WWW-Authenticate"), R"(Bearer realm="quorvane")");
    }
  }
  // The same origin, and no Origin at all, pass.
  EXPECT_EQ(PostMcp(http, {{"Origin", origin}, {"Authorization", bearer}})
                .status,
            200);
  // A console session is no API key.
  EXPECT_EQ(console.Call("POST", "/mcp", "{}").status, 401);

  const std::string script = McpClient();
  if (script.empty()) {
    GTEST_SKIP() << "node or test/peers/mcp (make deps) is not installed";
  }
  const std::string url = "http://" + admin + "/mcp";

  Value read = RunClient(script, url, read_key, {"list"});
  Value write = RunClient(script, url, write_key, {"list"});
  ASSERT_NE(read.Find("tools"), nullptr);
  ASSERT_NE(write.Find("tools"), nullptr);
  // The tool list depends on the key's permission, so the two counts differ. Adding or removing a
  // tool in the service means changing these numbers.
  EXPECT_EQ(read.Find("tools")->array().size(), 14u);
  EXPECT_EQ(write.Find("tools")->array().size(), 30u);
  EXPECT_EQ(write.Find("server")->Find("name")->string_value(), "tarnlet");
  EXPECT_EQ(write.Find("server")->Find("version")->string_value(), "0.1.4");
  // A reverse search limited to position 0 can match only at the start, so this compares a prefix
  // and leaves the rest of the text free to change.
  EXPECT_EQ(write.Find("instructions")->string_value().rfind(
                "Configure Tarnlet using its management API.", 0),
            0u);
  // Points into the parsed tool list, so that value must neither be reassigned nor go out of scope
  // while the schema is being compared.
  const Value* get_flow = nullptr;
  for (const Value& t : read.Find("tools")->array()) {
    EXPECT_TRUE(t.Find("annotations")->Find("readOnlyHint")->bool_value());
    if (t.Find("name")->string_value() == "getFlow") get_flow = &t;
  }
  ASSERT_NE(get_flow, nullptr);
  base::Result<Value> want_schema = base::json::Parse(
      R"({"type":"object","properties":{"id":{"type":"string","description":""}},)"
      R"("required":["id"],"additionalProperties":false})");
  EXPECT_EQ(*get_flow->Find("inputSchema"), *want_schema);

  // A write through the tool is the API's write, audited as the key's.
  console.Ok("PUT", "/api/v1/destinations/sink",
             R"({"name":"sink","url":"http://127.0.0.1:9","token":"t"})");
  Value saved = RunClient(
      script, url, write_key,
      {"call", "saveFlow",
       R"({"id":"orders","body":{"id":"orders","name":"orders","revision":0,)"
       R"("source":{"type":"http_server","config":{"token":"push"}},)"
       R"("destination_id":"sink"}})"});
  // A successful result may leave isError out, so its absence and an explicit false both count as
  // success.
  EXPECT_FALSE(saved.Find("isError") != nullptr &&
               saved.Find("isError")->bool_value())
      << saved.Find("content")->array()[0].Find("text")->string_value();
  // The filter leaves out what the console session did, such as saving the destination just
  // before, so the records here come from API keys.
  Value audit = console.Ok("GET", "/api/v1/audit-logs?actor=api_key");
  ASSERT_GE(audit.Find("items")->array().size(), 1u);
  const Value& record = audit.Find("items")->array()[0];
  EXPECT_EQ(record.Find("actor_name")->string_value(), "agent-write");
  EXPECT_EQ(record.Find("ip")->string_value(), "127.0.0.1");

  // The result is the API's body byte for byte.
  Value got = RunClient(script, url, read_key,
                        {"call", "getFlow", R"({"id":"orders"})"});
  const std::string api_body = console.Call("GET", "/api/v1/flows/orders").body;
  // The API's body ends in a newline. Asserting that first makes the comparison below also prove
  // that the tool's text hasn't been trimmed.
  ASSERT_EQ(api_body.back(), '\n');
  EXPECT_EQ(got.Find("content")->array()[0].Find("text")->string_value(),
            api_body);

  // Each row is a failure reported inside a normal tool result, so the client still exits with 0
  // and isError carries the outcome. The prefix tells where it was refused: ".." as a path
  // parameter, "nope" by the API with its 404, and the extra "body" by the argument check, since
  // the schema allows no additional properties.
  const struct {
    const char* key_kind;
    const char* tool;
    const char* args;
    const char* text;
  } errors[] = {
      {"read", "getFlow", R"({"id":".."})", "invalid path parameter id"},
      {"read", "getFlow", R"({"id":"nope"})", "HTTP 404: "},
      {"read", "getFlow", R"({"id":"orders","body":{}})",
       "invalid arguments: "},
  };
  for (const auto& e : errors) {
    Value r = RunClient(script, url, read_key, {"call", e.tool, e.args});
    ASSERT_NE(r.Find("isError"), nullptr) << e.args;
    EXPECT_TRUE(r.Find("isError")->bool_value());
    EXPECT_EQ(r.Find("content")->array()[0].Find("text")->string_value().rfind(
                  e.text, 0),
              0u)
        << e.args;
  }
}

// The newlines on both sides make this a whole-line match: a search for a sample ending in " 1"
// doesn't accept one ending in " 10". A line at the very start of the text, or one without a final
// newline, is not found.
bool HasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsEndpointTest, BothListenersScrapedByPrometheus) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  const std::string admin = service.options().admin_listen;
  const std::string ingest = service.options().ingest_listen;
  testing::HttpClient admin_http("http://" + admin);
  testing::HttpClient ingest_http("http://" + ingest);

  // This one request to an unknown page is what the request counter is checked against below,
  // where the admin listener's 404 count must be exactly 1. Another unknown page fetched before
  // the scrape would break that check.
  ASSERT_EQ(admin_http.Get("/no-such-page")->status, 404);
  std::string a, i;
  // The local worker's first report reaches the manager within a cycle.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        a = admin_http.Get("/metrics")->body;
        // The first "} 1" after the metric's name must sit at the first closing brace after it,
        // which means that this very sample has the value 1. With a value of 0, the search would
        // run on to some later sample and the two positions would differ.
        if (a.find("quorvane_worker_report_fresh{worker_id=") !=
                std::string::npos &&
            a.find("} 1\n", a.find("quorvane_worker_report_fresh{")) ==
                a.find('}', a.find("quorvane_worker_report_fresh{"))) {
          return true;
        }
        std::this_thread::sleep_for(milliseconds(200));
        return false;
      },
      seconds(60)))
      << a;
  i = ingest_http.Get("/metrics")->body;
  EXPECT_TRUE(HasLine(a, R"(quorvane_role_info{role="server"} 1)")) << a;
  EXPECT_TRUE(HasLine(a, R"(quorvane_scope_info{scope="cluster"} 1)"));
  EXPECT_TRUE(HasLine(a, R"(quorvane_workers{state="registered"} 1)"));
  EXPECT_TRUE(HasLine(a, "quorvane_metrics_snapshot_success 1"));
  // The ingest listener speaks for the worker alone, so it has the local scope and must not show
  // the cluster's worker metrics that the admin page carries.
  EXPECT_TRUE(HasLine(i, R"(quorvane_role_info{role="worker"} 1)")) << i;
  EXPECT_TRUE(HasLine(i, R"(quorvane_scope_info{scope="local"} 1)"));
  EXPECT_EQ(i.find("quorvane_workers{"), std::string::npos);
  EXPECT_EQ(i.find("quorvane_worker_online{"), std::string::npos);
  // The 404 is counted; the scrapes are not.
  EXPECT_TRUE(HasLine(
      a,
      R"(quorvane_http_requests_total{listener="admin",code="404",method="get"} 1)"))
      << a;
  // By now the admin page has been fetched at least once with GET and answered. If scrapes were
  // counted, a second or later poll would show a line with code 200 here.
  EXPECT_EQ(a.find(R"(code="200",method="get")"), std::string::npos) << a;
  EXPECT_NE(a.find("process_resident_memory_bytes "), std::string::npos);

  if (std::system("promtool --version >/dev/null 2>&1") != 0 ||
      std::system("prometheus --version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "prometheus (make deps) is not installed";
  }
  for (const std::string* page : {&a, &i}) {
    const std::string file = dir.path() + "/page.txt";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before promtool reads it.
    std::ofstream(file) << *page;
    // A shell is used for the input redirection, since promtool takes the page on its standard
    // input.
    testing::Process check("sh", {"-c", "promtool check metrics < " + file});
    EXPECT_EQ(check.Wait(seconds(60)), 0)
        << check.Stdout() << check.Stderr();
  }

  const int port = testing::FreePort();
  const std::string config = dir.path() + "/prometheus.yml";
  std::ofstream(config) << "global:\n  scrape_interval: 1s\n"
                        << "scrape_configs:\n"
                        << "  - job_name: admin\n    static_configs:\n"
                        << "      - targets: ['" << admin << "']\n"
                        << "  - job_name: ingest\n    static_configs:\n"
                        << "      - targets: ['" << ingest << "']\n";
  // Prometheus keeps its data in the test's directory, which was declared earlier and so outlives
  // the process object.
  testing::Process prom(
      "prometheus",
      {"--config.file=" + config, "--storage.tsdb.path=" + dir.path() + "/tsdb",
       "--web.listen-address=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(testing::WaitForTcp(port)) << prom.Stderr();
  testing::HttpClient prom_http("http://127.0.0.1:" + std::to_string(port));
  std::string answer;
  EXPECT_TRUE(testing::PollUntil(
      [&] {
        // The query reads "sum(up) and count(up) == 2", where the comparison binds tighter than
        // "and". It therefore gives an empty result until both targets have been scraped, and then
        // the number that are up: 2 when both are, 1 when one is down.
        base::Result<testing::HttpResponse> r =
            prom_http.Get("/api/v1/query?query=sum(up)%20and%20count(up)%20%3D%3D%202");
        answer = r.ok() ? r->body : std::string();
        // An empty result has no "value" member, so the first search shows that there is a sample
        // and the second that it equals 2.
        if (answer.find(R"("value":[)") != std::string::npos &&
            answer.find(R"(,"2"]})") != std::string::npos) {
          return true;
        }
        std::this_thread::sleep_for(milliseconds(500));
        return false;
      },
      seconds(90)))
      << answer << prom.Stderr();
  base::Result<testing::HttpResponse> targets =
      prom_http.Get("/api/v1/targets");
  ASSERT_TRUE(targets.ok());
  EXPECT_EQ(targets->body.find(R"("health":"down")"), std::string::npos)
      << targets->body;
}

// The manager store fails its check once its active segment is shorter
// than its journal: the admin listener then reports the store and the
// snapshot as failed and nothing it would have read from them.
TEST(MetricsEndpointTest, FailingStoreCheckStopsTheSnapshot) {
  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/sink",
             R"({"name":"sink","url":"http://127.0.0.1:9","token":"t"})");
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push"}},"destination_id":"sink"})");
  testing::HttpClient http("http://" + service.options().admin_listen);
  std::string page = http.Get("/metrics")->body;
  // Checked while the store is intact, so that the missing flow_id label further down shows the
  // failed snapshot and not a flow that was never listed. The value is 0 because the flow was
  // saved but not published.
  ASSERT_TRUE(HasLine(page, R"(quorvane_flow_enabled{flow_id="orders"} 0)"))
      << page;

  std::filesystem::path active;
  for (const auto& e : std::filesystem::directory_iterator(
           std::filesystem::path(dir.path()) / "manager" / "native")) {
    // Keeps the segment whose path sorts last, starting from an empty path that sorts before any
    // other. This finds the active one only as long as segment names sort in the order they are
    // created.
    if (e.path().extension() == ".wal" && e.path() > active) active = e.path();
  }
  ASSERT_FALSE(active.empty());
  // One byte less is enough to make the segment shorter than its journal says. The file is cut
  // while the service runs, so the check has to notice it without a restart.
  std::filesystem::resize_file(active,
                               std::filesystem::file_size(active) - 1);
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        page = http.Get("/metrics")->body;
        if (HasLine(page, "quorvane_store_healthy 0")) return true;
        std::this_thread::sleep_for(milliseconds(100));
        return false;
      },
      seconds(30)))
      << page;
  // These checks use the page that ended the poll, so the unhealthy store, the failed snapshot and
  // the missing labels are all seen in one scrape.
  EXPECT_TRUE(HasLine(page, "quorvane_metrics_snapshot_success 0")) << page;
  EXPECT_EQ(page.find("flow_id="), std::string::npos) << page;
  EXPECT_EQ(page.find("worker_id="), std::string::npos) << page;
  EXPECT_EQ(page.find("quorvane_workers{"), std::string::npos) << page;
  // The role doesn't come from the store, so it must still be there: the listener keeps answering
  // with what it knows by itself.
  EXPECT_TRUE(HasLine(page, R"(quorvane_role_info{role="server"} 1)"));
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
