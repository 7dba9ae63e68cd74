/*
 * Drives the configuration routes over HTTP calls to a test server and then looks into the
 * manager's store behind it. Replies show what a client sees, with secrets masked, while direct
 * store reads show what was really kept. The larger tests are tables of cases in which each row
 * sends one request and states the expected status and text; after a refusal they also check that
 * nothing changed. Destinations are often written straight to the store, which skips the route's
 * validation and makes room for records the route would refuse.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/cluster/manager.h"
#include "src/cluster/manager_test_util.h"
#include "src/model/json.h"
#include "src/server/server.h"
#include "src/server/server_test_util.h"
#include "src/store/errors.h"

namespace quorvane::server {
namespace {

class ConfigRoutesTest : public ManagerServerFixture {
 protected:
  // Writes past the route, so neither its validation nor its audit entry is involved. The type
  // stays empty. ASSERT_TRUE leaves only this helper when it fails; the calling test goes on.
  void SaveGateway(std::string id) {
    model::Destination d;
    d.id = id;
    d.name = "gw " + id;
    d.url = "https://gw.example/" + id;
    d.token = "secret-" + id;
    ASSERT_TRUE(store_->SaveDestination(d).ok());
  }
  // A flow body of the push kind with a secret token.
  static std::string FlowBody(std::string_view targets, int64_t revision = 0,
                              std::string_view extra = "") {
    // Both fragments are pasted in as raw JSON members. The targets need no comma of their own,
    // but the extra part must begin with one, because it follows the revision directly: a value of
    // 1 and a worker list become "revision":1,"worker_ids":[...].
    return std::string(R"({"name":"orders","source":{"type":"http_server",)"
                       R"("config":{"token":"t0ken","format":"json"}},)") +
           std::string(targets) + R"(,"revision":)" + std::to_string(revision) +
           std::string(extra) + "}";
  }

  // The newest audit records as (action, object ID, object name, outcome,
  // status), newest first.
  std::vector<std::string> Audit() {
    // The query asks for flows, so calls on destinations made by the same test do not show up in
    // the result.
    base::json::Value page =
        Ok("GET", "/api/v1/audit-logs?resource=flows&limit=200");
    std::vector<std::string> out;
    const base::json::Value* items = page.Find("items");
    // A reply without a list yields an empty vector, which then fails the caller's comparison
    // rather than crashing the test.
    if (items == nullptr || !items->is_array()) return out;
    for (const base::json::Value& it : items->array()) {
      auto text = [&](const char* k) {
        const base::json::Value* v = it.Find(k);
        return v != nullptr && v->is_string() ? v->string_value()
                                              : std::string();
      };
      const base::json::Value* status = it.Find("status");
      // An absent text becomes an empty string and an absent status becomes 0. A record without an
      // object name therefore shows two spaces in a row.
      out.push_back(text("action") + " " + text("object_id") + " " +
                    text("object_name") + " " + text("outcome") + " " +
                    std::to_string(status ? status->int64_value() : 0));
    }
    return out;
  }
};

// Follows one flow through saving, publishing, a stale save, stopping, starting and deletion, and
// ends with the audit trail of those calls. The steps build on each other, so their order matters.
TEST_F(ConfigRoutesTest, AFlowFromDraftToDeletion) {
  base::json::Value d = Ok("PUT", "/api/v1/destinations/d1",
                           R"({"name":"gw","url":"https://gw.example",)"
                           R"("token":"gw-secret"})");
  EXPECT_EQ(d.Find("token")->string_value(), "********");
  // The body carried no ID, so this value can only come from the path.
  EXPECT_EQ(d.Find("id")->string_value(), "d1");

  base::json::Value saved =
      Ok("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")"));
  // The body leaves out the queue size, so the draft gets the default of 1073741824 bytes.
  EXPECT_EQ(saved.Find("queue_bytes")->int64_value(), int64_t{1} << 30);
  EXPECT_EQ(saved.Find("revision")->int64_value(), 0);
  EXPECT_FALSE(saved.Find("enabled")->bool_value());
  EXPECT_EQ(saved.Find("source")->Find("config")->Find("token")->string_value(),
            "********");
  // The mask belongs to the reply. The store must keep the real token, or a worker would later run
  // with eight asterisks.
  EXPECT_EQ(store_->Flow("f1")->source.config.Find("token")->string_value(),
            "t0ken");

  base::json::Value published = Ok("POST", "/api/v1/flows/f1/publish");
  EXPECT_EQ(published.Find("revision")->int64_value(), 1);
  EXPECT_TRUE(published.Find("enabled")->bool_value());
  EXPECT_EQ(
      published.Find("source")->Find("config")->Find("token")->string_value(),
      "********");

  // A draft saved over the revision it was loaded with, after a newer
  // publish, is stale.
  Refused(
      Call("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")", 0)),
      409, "配置已被其他请求修改，请重新加载");
  // The same body with the current revision passes. That shows the refusal above was about the
  // revision 0 and not about the content.
  Ok("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")", 1));

  base::json::Value list = Ok("GET", "/api/v1/flows");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.array()[0].Find("revision")->int64_value(), 1);
  EXPECT_TRUE(list.array()[0].Find("enabled")->bool_value());
  base::json::Value one = Ok("GET", "/api/v1/flows/f1");
  // Whole records are compared, so the list and the single read must mask and format a flow alike.
  EXPECT_EQ(one, list.array()[0]);
  Refused(Call("GET", "/api/v1/flows/nope"), 404, "记录不存在");

  Refused(Call("DELETE", "/api/v1/flows/f1"), 400,
          "先停止数据流并等待 Worker 确认");
  Ok("POST", "/api/v1/flows/f1/stop");
  // Read from the store, because the stop reply says nothing about the flow's state.
  EXPECT_FALSE(store_->Flow("f1")->enabled);
  Ok("POST", "/api/v1/flows/f1/start");
  EXPECT_TRUE(store_->Flow("f1")->enabled);
  Ok("POST", "/api/v1/flows/f1/stop");
  Refused(Call("DELETE", "/api/v1/destinations/d1"), 409,
          "配置已被其他请求修改，请重新加载：目标仍被数据流 f1 引用");
  // No worker has joined in this test, so nobody has to confirm the stop and the deletion goes
  // through at once.
  EXPECT_EQ(Ok("DELETE", "/api/v1/flows/f1"),
            *base::json::Parse(R"({"ok":true})"));
  Refused(Call("GET", "/api/v1/flows/f1"), 404, "记录不存在");
  Refused(Call("DELETE", "/api/v1/flows/f1"), 404, "记录不存在");
  // The same deletion was refused while the stopped flow still referred to the destination; with
  // the flow gone it passes.
  Ok("DELETE", "/api/v1/destinations/d1");
  Refused(Call("DELETE", "/api/v1/destinations/d1"), 404, "记录不存在");

  // Refused calls are recorded next to successful ones, while reads leave no entry. The newest
  // record is the second deletion, whose flow no longer existed: it has no name, hence the double
  // space. The list ends with the first save.
  EXPECT_EQ(Audit(), (std::vector<std::string>{
                         "flow.delete f1  failure 404",
                         "flow.delete f1 orders success 200",
                         "flow.stop f1 orders success 200",
                         "flow.start f1 orders success 200",
                         "flow.stop f1 orders success 200",
                         "flow.delete f1 orders failure 400",
                         "flow.save f1 orders success 200",
                         "flow.save f1 orders failure 409",
                         "flow.publish f1 orders success 200",
                         "flow.save f1 orders success 200",
                     }));
}

// Publishes one flow per case and checks that a refusal leaves its draft unpublished. Two cases
// succeed, to mark the near side of the limits.
TEST_F(ConfigRoutesTest, PublishRefusals) {
  // The 33rd destination exists too, so the case with too many targets fails on the count and not
  // on a missing record.
  for (int i = 1; i <= 33; ++i) SaveGateway("d" + std::to_string(i));
  // This record goes straight to the store because the route would refuse its address scheme.
  // Publishing must then find the fault by itself.
  model::Destination bad;
  bad.id = "bad";
  bad.name = "bad";
  bad.type = "http";
  bad.url = "ftp://x";
  ASSERT_TRUE(store_->SaveDestination(bad).ok());
  std::string thirty_two, thirty_three;
  for (int i = 1; i <= 33; ++i) {
    // IDs 1 to 32 go into the first list and only "d33" into the second, which therefore holds a
    // single ID. Joined with a comma they name 33 destinations.
    std::string& list = i <= 32 ? thirty_two : thirty_three;
    if (!list.empty()) list += ",";
    list += "\"d" + std::to_string(i) + "\"";
  }
  struct Case {
    const char* label;
    std::string body;  // empty: the flow is not saved
    int status;
    std::string text;  // empty: published
  };
  // Distinct IDs are what counts. The case of 33 lists 32 defaults and a rule with the same 32
  // plus d33: 65 entries, 33 different ones, refused. The case of 32 lists its IDs twice: 64
  // entries, 32 different ones, published.
  const Case cases[] = {
      {"unknown flow", "", 404, "记录不存在"},
      {"only empty default IDs, beside a single one",
       FlowBody(R"("destination_ids":["",""],"destination_id":"d1")"), 400,
       "至少选择一个默认 Destination"},
      {"no destination at all", FlowBody(R"("destination_id":"")"), 400,
       "至少选择一个默认 Destination"},
      {"33 distinct targets",
       FlowBody(R"("destination_ids":[)" + thirty_two +
                R"(],"routing":{"tag":"t","rules":[{"value":"x",)"
                R"("destination_ids":[)" +
                thirty_two + "," + thirty_three + "]}]}"),
       400, "每条数据流最多引用 32 个 Destination"},
      {"32 targets",
       FlowBody(R"("destination_ids":[)" + thirty_two + "," + thirty_two + "]"),
       200, ""},
      {"a missing target", FlowBody(R"("destination_ids":["d1","gone"])"), 404,
       "记录不存在"},
      {"an invalid target", FlowBody(R"("destination_id":"bad")"), 400, ""},
      {"an unknown category",
       FlowBody(R"("destination_id":"d1")", 0,
                R"js(,"pipelines":{"metrics":"drop()"})js"),
       400, "不支持的数据类型 \"metrics\""},
      {"a blank script",
       FlowBody(R"("destination_id":"d1")", 0,
                R"(,"pipelines":{"logging":"  "})"),
       200, ""},
      {"an unknown worker",
       FlowBody(R"("destination_id":"d1")", 0, R"(,"worker_ids":["w9"])"), 400,
       "运行位置含无效或重复 Worker"},
      {"a source without its token",
       R"({"name":"x","source":{"type":"http_server"},"destination_id":"d1"})",
       400, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets a flow of its own, p1, p2 and so on, so an earlier publish cannot influence a
    // later one.
    const std::string id = "p" + std::to_string(++n);
    // The save must succeed even for drafts that cannot be published: missing targets, scripts and
    // worker lists are looked at when publishing.
    if (!c.body.empty()) Ok("PUT", "/api/v1/flows/" + id, c.body);
    http::Response w = Call("POST", "/api/v1/flows/" + id + "/publish");
    ExpectReply(w, c.status, c.text);
    // Published flows have changed on purpose, and the unknown flow has no record to read; the
    // checks below fit neither.
    if (c.status == 200 || c.body.empty()) continue;
    // A refused publish changes nothing.
    base::Result<model::Flow> f = store_->Flow(id);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(f->revision, 0);
    EXPECT_FALSE(f->enabled);
  }
}

// Sends two publishes of one flow at the same time. Both must succeed with revisions of their own,
// which relies on the lock the route holds.
TEST_F(ConfigRoutesTest, PublishesRunOneAfterTheOther) {
  SaveGateway("d1");
  Ok("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")"));
  // The vector has its full size before the threads start. Each thread writes to its own element,
  // and no growth can move an element while a thread holds a reference to it.
  std::vector<http::Response> replies(2);
  {
    // The inner scope ends the vector of std::jthread, whose destructors join. Without it the
    // replies could be read while a request is still running.
    std::vector<std::jthread> threads;
    for (http::Response& reply : replies) {
      threads.emplace_back(
          [&] { reply = Call("POST", "/api/v1/flows/f1/publish"); });
    }
  }
  std::set<int64_t> revisions;
  for (const http::Response& w : replies) {
    ASSERT_EQ(w.status(), 200) << w.body();
    revisions.insert(
        base::json::Parse(w.body())->Find("revision")->int64_value());
  }
  // Which request comes first is open, so a set is compared. Had both got the same revision, it
  // would hold one element instead of two.
  EXPECT_EQ(revisions, (std::set<int64_t>{1, 2}));
}

TEST_F(ConfigRoutesTest, FlowIdsAndBodies) {
  struct Case {
    const char* label;
    std::string id;
    std::string body;
    int status;
    const char* text;
  };
  const std::string flow = FlowBody(R"("destination_id":"d1")");
  // The first two rows sit on either side of the length limit. The ideographic space takes three
  // bytes in UTF-8 and shows that white space is recognised beyond ASCII. The k rows have valid
  // IDs, so their bodies decide the outcome.
  const Case cases[] = {
      {"64 bytes", std::string(64, 'a'), flow, 200, ""},
      {"65 bytes", std::string(65, 'a'), flow, 400, "数据流 ID 无效"},
      {"a blank", "a b", flow, 400, "数据流 ID 无效"},
      {"a backslash", "a\\b", flow, 400, "数据流 ID 无效"},
      {"an ideographic space", "a\u3000b", flow, 400, "数据流 ID 无效"},
      {"an unknown key", "k1", R"({"name":"x","colour":"red"})", 400,
       "请求格式不正确"},
      {"an unknown key in a rule", "k2",
       R"({"routing":{"rules":[{"value":"a","colour":"red"}]}})", 400,
       "请求格式不正确"},
      {"two values", "k3", "{} {}", 400, "请求只允许一个 JSON 对象"},
      {"the ID is the path's", "k4", R"({"id":"other","name":"x"})", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Call("PUT", "/api/v1/flows/" + c.id, c.body);
    ExpectReply(w, c.status, c.text);
    // The flow must exist exactly when the save was accepted, so a refusal that stored something
    // anyway would show up.
    EXPECT_EQ(store_->Flow(c.id).ok(), c.status == 200);
  }
  // The last case sent this ID in its body; only the one in the path may have been written.
  EXPECT_FALSE(store_->Flow("other").ok());
}

// Numbers out of range are refused when a draft is saved, with the texts of
// the publish checks; other gaps of a draft wait for the publish.
TEST_F(ConfigRoutesTest, DraftNumbersOutOfRangeAreRefusedOnSave) {
  // The config argument is the inside of the object, without braces. The queue size defaults to 0,
  // which the route replaces with its default, so the cases about source settings cannot fail on
  // the queue.
  auto flow = [](std::string_view type, std::string_view config,
                 std::string_view queue_bytes = "0") {
    return std::string(R"({"name":"","source":{"type":")") +
           std::string(type) + R"(","config":{)" + std::string(config) +
           R"(}},"queue_bytes":)" + std::string(queue_bytes) + "}";
  };
  // Name, address and token are filled in, because saving a destination checks it in full; what
  // remains to refuse is the setting under test.
  auto destination = [](std::string_view type, std::string_view config) {
    return std::string(R"({"name":"n","url":"https://gw.example",)"
                       R"("token":"t","type":")") +
           std::string(type) + R"(","config":{)" + std::string(config) + "}}";
  };
  struct Case {
    const char* label;
    std::string path;
    std::string body;
    const char* text;  // "": saved
  };
  // All flow cases write to the same ID, and so do the destination cases. Only the queue of
  // exactly 1048576 bytes is accepted, one more than the refused 1048575. That draft also has no
  // name, token or destination, which a draft may lack.
  const Case cases[] = {
      {"queue_bytes -5", "/api/v1/flows/f", flow("http_server", "", "-5"),
       "队列容量至少 1 MiB"},
      {"queue_bytes 1 MiB less one", "/api/v1/flows/f",
       flow("http_server", "", "1048575"), "队列容量至少 1 MiB"},
      {"queue_bytes 1 MiB, no name, no token, no destination",
       "/api/v1/flows/f", flow("http_server", "", "1048576"), ""},
      {"interval 0", "/api/v1/flows/f",
       flow("http_client", R"("interval_seconds":0)"),
       "采集间隔应为 1–86400 秒"},
      {"interval 86401", "/api/v1/flows/f",
       flow("http_client", R"("interval_seconds":86401)"),
       "采集间隔应为 1–86400 秒"},
      {"qos 3", "/api/v1/flows/f", flow("mqtt", R"("qos":3)"),
       "MQTT QoS 应为 0、1 或 2"},
      {"page size 0, even without pagination", "/api/v1/flows/f",
       flow("http_client", R"("page_size":0)"), "page_size 应为 1–10000"},
      {"redis batch 1.5", "/api/v1/flows/f",
       flow("redis", R"("batch_size":1.5)"), "batch_size 须为整数"},
      {"scrape concurrency 33", "/api/v1/flows/f",
       flow("prometheus_scrape", R"("concurrency":33)"),
       "concurrency 应为 1–32"},
      {"destination time-out 0", "/api/v1/destinations/d",
       destination("http", R"("timeout_seconds":0)"), "目标超时应为 1–120 秒"},
      {"destination qos -1", "/api/v1/destinations/d",
       destination("http", R"("qos":-1)"), "MQTT QoS 应为 0、1 或 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Call("PUT", c.path, c.body);
    // An empty text marks the accepted case, where only the status is checked.
    if (*c.text == '\0') {
      EXPECT_EQ(w.status(), 200) << w.body();
      continue;
    }
    Refused(w, 400, c.text);
  }
  base::Result<model::Flow> saved = store_->Flow("f");
  ASSERT_TRUE(saved.ok());
  // The later flow cases send a queue size of 0. Had one of them been stored, this would read
  // 1073741824 instead of the accepted 1048576.
  EXPECT_EQ(saved->queue_bytes, 1048576) << "no refused draft was stored";
  // Both destination cases are refused, so the record must not exist at all.
  EXPECT_FALSE(store_->Destination("d").ok());
}

TEST_F(ConfigRoutesTest, StartAndStop) {
  SaveGateway("d1");
  Ok("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")"));
  // The draft exists but has revision 0, and gets the same answer as an unknown flow on the next
  // line.
  Refused(Call("POST", "/api/v1/flows/f1/start"), 404, "记录不存在");
  Refused(Call("POST", "/api/v1/flows/nope/start"), 404, "记录不存在");
  // Stopping is lenient where starting is not: the unknown ID gets a success, and the check below
  // makes sure that no flow came into being.
  Ok("POST", "/api/v1/flows/nope/stop");
  EXPECT_FALSE(store_->Flow("nope").ok());
}

TEST_F(ConfigRoutesTest, MaskedFlowSecretsComeBackOnlyForTheSameUpstream) {
  // The starting point for each case: an address, a password and an interval of 5 seconds, which
  // later tells whether the second save took effect.
  const std::string stored =
      R"({"name":"poll","source":{"type":"http_client","config":)"
      R"({"url":"https://api.example/v1","password":"pw","interval_seconds":5}},)"
      R"("destination_id":"d1","revision":0})";
  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* text;
  };
  // Only the first case keeps kind and address, both secrets coming back as asterisks. The others
  // change the address, add a second one next to the masked one, or change the kind while the
  // address stays the same. Any of these is enough to refuse the stored password.
  const Case cases[] = {
      {"sent back as read",
       R"({"name":"poll","source":{"type":"http_client","config":)"
       R"({"url":"********","password":"********","interval_seconds":9}},)"
       R"("destination_id":"d1","revision":0})",
       200, ""},
      {"the address changed",
       R"({"name":"poll","source":{"type":"http_client","config":)"
       R"({"url":"https://elsewhere.example","password":"********"}},)"
       R"("destination_id":"d1","revision":0})",
       400, "更改连接地址后须重新填写凭证"},
      {"an address added",
       R"({"name":"poll","source":{"type":"http_client","config":)"
       R"({"url":"********","password":"********","http_sd_url":"https://x.example"}},)"
       R"("destination_id":"d1","revision":0})",
       400, "更改连接地址后须重新填写凭证"},
      {"the kind changed",
       R"({"name":"poll","source":{"type":"okta","config":)"
       R"({"url":"https://api.example/v1","password":"********"}},)"
       R"("destination_id":"d1","revision":0})",
       400, "切换数据源类型后须重新填写凭证"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh copy of the stored draft under its own ID, m1 to m4.
    const std::string path = "/api/v1/flows/m" + std::to_string(++n);
    Ok("PUT", path, stored);
    http::Response w = Call("PUT", path, c.body);
    ExpectReply(w, c.status, c.text);
    base::Result<model::Flow> f = store_->Flow("m" + std::to_string(n));
    ASSERT_TRUE(f.ok());
    // The password is the stored one in every case: restored by the accepted save, untouched by
    // the refused ones.
    EXPECT_EQ(f->source.config.Find("password")->string_value(), "pw");
    EXPECT_EQ(f->source.config.Find("url")->string_value(),
              "https://api.example/v1");
    // The accepted request changes the interval to 9, so masked and edited values can travel
    // together. After a refusal the 5 shows that no part of the request was saved.
    EXPECT_EQ(f->source.config.Find("interval_seconds")->int64_value(),
              c.status == 200 ? 9 : 5);
  }
  // A new flow has nothing to restore: the text is kept as sent.
  Ok("PUT", "/api/v1/flows/fresh",
     R"({"name":"x","source":{"type":"http_server","config":{"token":"********"}}})");
  // Here the asterisks are the stored value itself, read directly from the store, and not a mask
  // put on by a reply.
  EXPECT_EQ(store_->Flow("fresh")->source.config.Find("token")->string_value(),
            "********");
}

TEST_F(ConfigRoutesTest,
       MaskedDestinationSecretsComeBackOnlyForTheSameUpstream) {
  // This kind keeps its address and password inside the settings, with the top-level address
  // empty, so the cases built on it exercise the comparison of settings rather than that of the
  // address field.
  const std::string http_stored =
      R"({"name":"api","type":"http","url":"","config":)"
      R"({"url":"https://in.example/logs","password":"pw","username":"u"}})";
  struct Case {
    const char* label;
    std::string first;  // empty: a new destination
    std::string second;
    int status;
    const char* text;
    const char* token;  // the stored token after
  };
  // The second row goes from an empty type to the gateway's name and is accepted, as both are the
  // same kind. The rows on a changed address cover both places it can stand in: the top-level
  // field and the settings. For the settings-based kind the expected token is empty, since none
  // was ever sent.
  const Case cases[] = {
      {"a new destination with a masked token", "",
       R"({"name":"gw","url":"https://gw.example","token":"********"})", 400,
       "切换 Destination 类型后须重新填写凭证", nullptr},
      {"empty kind, then the gateway kind by name",
       R"({"name":"gw","url":"https://gw.example","token":"tk"})",
       R"({"name":"gw2","type":"vossmere","url":"https://gw.example","token":"********"})",
       200, "", "tk"},
      {"the gateway URL changed",
       R"({"name":"gw","url":"https://gw.example","token":"tk"})",
       R"({"name":"gw","url":"https://other.example","token":"********"})", 400,
       "更改连接地址后须重新填写凭证", "tk"},
      {"masked settings after a kind change", http_stored,
       R"({"name":"api","type":"loki","url":"","config":{"url":"********","password":"********"}})",
       400, "切换 Destination 类型后须重新填写配置", ""},
      {"masked settings of the same upstream", http_stored,
       R"({"name":"api","type":"http","url":"","config":{"url":"********","password":"********","username":"v"}})",
       200, "", ""},
      {"a setting's address changed", http_stored,
       R"({"name":"api","type":"http","url":"","config":{"url":"https://evil.example","password":"********"}})",
       400, "更改连接地址后须重新填写凭证", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "x" + std::to_string(++n);
    // An empty first body skips this step, so the second request meets an ID the store does not
    // know.
    if (!c.first.empty()) Ok("PUT", "/api/v1/destinations/" + id, c.first);
    http::Response w = Call("PUT", "/api/v1/destinations/" + id, c.second);
    ExpectReply(w, c.status, c.text);
    base::Result<model::Destination> d = store_->Destination(id);
    // A null pointer means that nothing may be stored; an empty string means a record whose token
    // is empty.
    if (c.token == nullptr) {
      EXPECT_FALSE(d.ok());
      continue;
    }
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->token, c.token);
    // Gateway records have no password among their settings. Where there is one, it must be the
    // original text, whether the save was accepted or refused.
    if (const base::json::Value* pw = d->config.Find("password")) {
      EXPECT_EQ(pw->string_value(), "pw");
    }
  }
}

// Shows that stopping a flow is not enough once a worker runs it: deletion has to wait for a
// report, sent after the stop, in which the flow is no longer active.
TEST_F(ConfigRoutesTest, DeletionWaitsForTheWorkersStopReport) {
  SaveGateway("d1");
  Ok("PUT", "/api/v1/flows/f1", FlowBody(R"("destination_id":"d1")"));
  Ok("POST", "/api/v1/flows/f1/publish");
  cluster::FakeWorker w;
  // Joining takes a token issued by the manager; the identity it returns is what the worker signs
  // on with at each sync.
  base::Result<cluster::IssuedToken> token = manager_->JoinToken();
  ASSERT_TRUE(token.ok());
  base::Result<cluster::Identity> identity =
      manager_->Join("w1", "edge", token->token, "host");
  ASSERT_TRUE(identity.ok());
  w.identity = *identity;
  // A failed assertion leaves only the lambda, not the test.
  auto sync = [&] {
    base::Result<cluster::Plan> plan = manager_->Sync(w.identity, w.Next());
    ASSERT_TRUE(plan.ok()) << plan.error().message();
  };
  sync();  // the flow is assigned at this report
  // These changes stay in the fake worker until the next sync. The manager has not yet heard from
  // the worker about the flow when the first two deletions are tried.
  w.report.installed["f1"] = 1;
  w.report.active["f1"] = 0;
  w.report.stats = {model::Stats{.id = "f1"}};

  // The flow is still enabled here, so the refusal is about the missing stop. The next one has
  // another text and concerns the worker's confirmation.
  Refused(Call("DELETE", "/api/v1/flows/f1"), 400,
          "先停止数据流并等待 Worker 确认");
  Ok("POST", "/api/v1/flows/f1/stop");
  Refused(Call("DELETE", "/api/v1/flows/f1"), 400,
          "等待 Worker 确认最新下发后的停止状态");
  // Only the active entry goes away; the flow stays listed as installed. Deletion thus waits for
  // the flow to stop running, not for its removal from the worker.
  w.report.active.clear();
  sync();
  Ok("DELETE", "/api/v1/flows/f1");
  EXPECT_TRUE(store_->Flow("f1").error().Is(store::ErrNotFound));
}

TEST_F(ConfigRoutesTest, Preview) {
  // Each line of text decodes to one point, so the two samples lie exactly on the limit of 100 and
  // one above it.
  std::string hundred, hundred_one;
  for (int i = 0; i < 100; ++i) hundred += "line " + std::to_string(i) + "\n";
  hundred_one = hundred + "one more\n";
  // The writer escapes the line breaks of the sample, which pasted text would leave raw inside a
  // JSON string.
  auto body = [](std::string_view category, std::string_view script,
                 std::string_view format, const std::string& sample) {
    base::JsonWriter w;
    w.BeginObject();
    w.StringMember("category", category);
    w.StringMember("script", script);
    w.StringMember("format", format);
    w.StringMember("sample", sample);
    w.EndObject();
    return *w.Finish();
  };
  Refused(Call("POST", "/api/v1/pipeline/preview",
               body("", "", "text", hundred_one)),
          400, "预览最多 100 条记录");
  Refused(Call("POST", "/api/v1/pipeline/preview",
               body("metrics", "", "text", "a")),
          400, "不支持的数据类型 \"metrics\"");

  // Category and script are both empty: the category falls back to the default, and the empty
  // script lets the points through unchanged.
  http::Response w =
      Call("POST", "/api/v1/pipeline/preview", body("", "", "text", hundred));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  // The 14 characters are the brace, the line break, two blanks of indentation, the quoted key
  // with its colon (9) and a blank. They pin the indented form and "before" as the first member.
  EXPECT_EQ(w.body().substr(0, 14), "{\n  \"before\": ");
  base::Result<base::json::Value> v = base::json::Parse(w.body());
  ASSERT_TRUE(v.ok());
  ASSERT_EQ(v->Find("before")->size(), 100u);
  const base::json::Value& results = *v->Find("results");
  // The run answers with two results for one category. The first holds the 100 points; the second
  // is empty and reports nothing dropped.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.array()[0].Find("category")->string_value(), "logging");
  EXPECT_EQ(results.array()[0].Find("points")->size(), 100u);
  // An unchanged first point shows that "before" and the result describe the same record.
  EXPECT_EQ(results.array()[0].Find("points")->array()[0],
            v->Find("before")->array()[0]);
  EXPECT_EQ(results.array()[1].Find("points")->size(), 0u);
  EXPECT_EQ(results.array()[1].Find("dropped")->int64_value(), 0);

  // Nothing decoded: before is null.
  v = base::json::Parse(
      Call("POST", "/api/v1/pipeline/preview", body("", "", "text", ""))
          .body());
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->Find("before")->is_null());
}

// Runs the server once without preview slots and once with a single one, to test the refusal and
// the return of slots.
TEST_F(ConfigRoutesTest, PreviewsBeyondTheirSlotsAreRefusedAtOnce) {
  const std::string body =
      R"({"category":"logging","script":"","format":"text","sample":"a"})";
  // The slot count is changed while no server runs, then the server is started and logged into
  // again, so the new value is in place before the first request.
  server_.reset();
  preview_slots_ = 0;
  Start();
  session_ = Login();
  http::Response busy = Call("POST", "/api/v1/pipeline/preview", body);
  Refused(busy, 503, "预览请求过多，请稍后重试");
  EXPECT_EQ(busy.headers().Get("Retry-After"), "1");

  // A finished preview gives its slot back, also after a refusal.
  server_.reset();
  // With a single slot, one that is not given back would turn every later preview into a 503.
  preview_slots_ = 1;
  Start();
  session_ = Login();
  Refused(Call("POST", "/api/v1/pipeline/preview", "{"), 400, "请求格式不正确");
  // The first round shows that the malformed request above returned its slot, the second that a
  // successful preview does so too.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Ok("POST", "/api/v1/pipeline/preview", body);
  }
}

}  // namespace
}  // namespace quorvane::server
