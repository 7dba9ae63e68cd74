/*
 * Exercises the cluster routes through HTTP calls, with the test playing the workers. Reporter
 * holds a worker's identity and next report; Joined registers it, and Sync delivers the report and
 * brings back the manager's plan. Requests that wait for a worker run on their own thread while
 * the test syncs and moves the fake clock. Destinations and flows are set up through the public
 * routes, so the tests depend on those as well.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/cluster/manager.h"
#include "src/engine/route.h"
#include "src/point/encode.h"
#include "src/point/new_point.h"
#include "src/server/server.h"
#include "src/server/server_test_util.h"

namespace quorvane::server {
namespace {

using std::chrono::milliseconds;

// One worker process as the manager sees it: its identity and the report
// it sends at every sync.
struct Reporter {
  // Returned by the manager when the worker joins, and presented again at every sync.
  cluster::Identity identity;
  // Number of the last report sent; Sync raises it first, so the first report carries 1.
  uint64_t sequence = 0;
  // The report as it will next be sent. Tests change it between syncs, and what they leave in it
  // is sent again.
  cluster::Report report;
};

// Adds worker and flow helpers to the server fixture. They talk to the manager directly for what a
// worker does, and through the routes for what a user does.
class ClusterRoutesTest : public ManagerServerFixture {
 protected:
  // Read from the fixture's clock, so expected times move only when a test advances it.
  int64_t NowMs() const { return base::UnixMillis(clock_.WallNow()); }

  Reporter Joined(const std::string& id) {
    Reporter w;
    // A fresh token is issued for every worker. If issuing fails, Join gets an empty token and the
    // expectations report it without ending the test.
    base::Result<cluster::IssuedToken> token = manager_->JoinToken();
    EXPECT_TRUE(token.ok());
    base::Result<cluster::Identity> identity =
        manager_->Join(id, "name-" + id, token.ok() ? token->token : "", "h");
    EXPECT_TRUE(identity.ok()) << identity.error().message();
    if (identity.ok()) w.identity = *identity;
    // The three fields below describe a worker fit for use; a test that wants a different state
    // changes them before its first Sync.
    w.report.protocol = cluster::kProtocol;
    w.report.healthy = true;
    w.report.ready = true;
    w.report.instance = "instance-" + id;
    return w;
  }
  cluster::Plan Sync(Reporter& w) {
    // The number is set on a copy, so `w.report` stays a template without a sequence of its own.
    cluster::Report r = w.report;
    r.sequence = ++w.sequence;
    base::Result<cluster::Plan> plan = manager_->Sync(w.identity, r);
    EXPECT_TRUE(plan.ok()) << plan.error().message();
    return plan.ok() ? *plan : cluster::Plan();
  }

  void SaveDestination(const std::string& id) {
    // The token is a real text here so that the run view test can see it masked.
    Ok("PUT", "/api/v1/destinations/" + id,
       R"({"name":"gw )" + id + R"(","url":"https://gw.example/)" + id +
           R"(","token":"secret"})");
  }
  // Saves the draft over `revision` and publishes it; the new version.
  int64_t Publish(const std::string& id, const std::string& name,
                  const std::string& targets, int64_t revision) {
    // `targets` is a raw JSON member, for example `"destination_id":"d1"`, which lets a caller use
    // either the single or the list form. `revision` is the one the draft is saved over, 0 for a
    // new flow.
    Ok("PUT", "/api/v1/flows/" + id,
       R"({"name":")" + name +
           R"(","source":{"type":"http_server","config":{"token":"t0ken"}},)" +
           targets + R"(,"revision":)" + std::to_string(revision) + "}");
    const base::json::Value v = Ok("POST", "/api/v1/flows/" + id + "/publish");
    const base::json::Value* rev = v.Find("revision");
    // A missing revision gives 0, which is also the number of an unpublished flow, so a failed
    // publish shows up in the comparisons that follow.
    return rev != nullptr ? rev->int64_value() : 0;
  }

  // The newest audit records of workers and settings, newest first.
  std::vector<base::json::Value> Audit(const std::string& resource) {
    base::json::Value page =
        Ok("GET", "/api/v1/audit-logs?limit=200&resource=" + resource);
    const base::json::Value* items = page.Find("items");
    return items != nullptr && items->is_array()
               ? items->array()
               : std::vector<base::json::Value>{};
  }

  // Runs the request on a thread of its own: it waits for a worker.
  std::thread Async(std::string method, std::string path, http::Response* out) {
    // The method and path are copied into the thread, but `out` is a bare pointer: the response
    // must outlive the thread and may be read only after join.
    return std::thread(
        [this, method, path, out] { *out = Call(method, path); });
  }
};

// Returns "<absent>" for a member that is missing or not a string, so a failed comparison differs
// visibly from an empty text.
std::string Text(const base::json::Value& v, const char* key) {
  const base::json::Value* m = v.Find(key);
  return m != nullptr && m->is_string() ? m->string_value() : "<absent>";
}

// Two versions of one flow are published, with one worker still on the first and another running
// neither. The view must then differ in revision, name, destinations and counters, depending on
// the worker asked for.
TEST_F(ClusterRoutesTest, RunViewOfTheClusterAndOfOneWorker) {
  SaveDestination("d1");
  SaveDestination("d2");
  const int64_t v1 = Publish("f1", "orders", R"("destination_id":"d1")", 0);
  // The second version changes the name and lists d2 before d1, so a mix-up between versions or a
  // lost order is noticed.
  const int64_t v2 =
      Publish("f1", "orders two", R"("destination_ids":["d2","d1"])", v1);
  Ok("PUT", "/api/v1/flows/draft", R"({"name":"never published"})");

  Reporter old = Joined("old");
  old.report.installed["f1"] = v1;
  // The value is 0 on purpose: the entry alone makes the flow active on this worker, and the case
  // below expects enabled.
  old.report.active["f1"] = 0;
  old.report.stats = {model::Stats{.id = "f1", .failed = 1, .received = 5}};
  old.report.targets["f1"] = {
      model::DestinationStats{.destination_id = "d1", .sent = 4}};
  old.report.sources["f1"] = source::State{.status = "running", .since = 7};
  // Set slightly before the present, so the later check can tell the worker's own sample time from
  // the time of the request.
  old.report.sample_at = NowMs() - 3;
  Sync(old);
  // This worker reports nothing about f1. Asked for it, the view falls back to the published
  // version v2 but shows it as not enabled.
  Reporter idle = Joined("idle");
  Sync(idle);

  struct Case {
    const char* label;
    std::string path;
    int status;
    const char* error;  // the refusal's text
    int64_t revision = 0;
    bool enabled = false;
    const char* name = "";
    std::vector<std::string> destinations{};
  };
  const Case cases[] = {
      {"never published", "/api/v1/flows/draft/observe", 400,
       "发布数据流后可查看运行链路"},
      {"unknown flow", "/api/v1/flows/nope/observe", 404, "记录不存在"},
      {"unknown worker", "/api/v1/flows/f1/observe?worker=w9", 400,
       "Worker 不存在"},
      {"the whole cluster",
       "/api/v1/flows/f1/observe",
       200,
       "",
       v2,
       true,
       "orders two",
       {"d2", "d1"}},
      {"a worker on the older version",
       "/api/v1/flows/f1/observe?worker=old",
       200,
       "",
       v1,
       true,
       "orders",
       {"d1"}},
      {"a worker running none of it",
       "/api/v1/flows/f1/observe?worker=idle",
       200,
       "",
       v2,
       false,
       "orders two",
       {"d2", "d1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Call("GET", c.path);
    if (c.status != 200) {
      Refused(w, c.status, c.error);
      continue;
    }
    ASSERT_EQ(w.status(), 200) << w.body();
    base::Result<base::json::Value> v = base::json::Parse(w.body());
    ASSERT_TRUE(v.ok());
    const base::json::Value& flow = *v->Find("flow");
    EXPECT_EQ(flow.Find("revision")->int64_value(), c.revision);
    EXPECT_EQ(flow.Find("enabled")->bool_value(), c.enabled);
    EXPECT_EQ(Text(flow, "name"), c.name);
    // The flow was published with the token "t0ken"; the view must show the mask in its place.
    EXPECT_EQ(Text(*flow.Find("source")->Find("config"), "token"), "********");
    std::vector<std::string> ids;
    for (const base::json::Value& d : v->Find("destinations")->array()) {
      ids.push_back(Text(d, "id"));
      EXPECT_EQ(Text(d, "token"), "********");
    }
    // Compared as lists, so the order in which the version names its targets counts too.
    EXPECT_EQ(ids, c.destinations);
    // The deployment is worked out for the flow as shown, so for the worker on the older version
    // it reports v1, not v2.
    EXPECT_EQ(v->Find("deployment")->Find("version")->int64_value(),
              c.revision);
    // Only the worker that runs it counted anything.
    const bool counted =
        std::string_view(c.label) != "a worker running none of it";
    // `counted` depends on the case's label text, so renaming that label would change what is
    // expected here.
    EXPECT_EQ(v->Find("stats")->Find("received")->int64_value(),
              counted ? 5 : 0);
    EXPECT_EQ(v->Find("targets")->size(), counted ? 1u : 0u);
    EXPECT_EQ(Text(*v->Find("source"), "status"),
              counted ? "running" : "waiting");
  }

  // Offline, a worker still shows what it last reported.
  const int64_t reported = old.report.sample_at;
  // Moving the clock by the whole online window without another sync is enough to make the worker
  // count as offline.
  clock_.Advance(milliseconds(cluster::kOnlineMillis));
  base::json::Value offline = Ok("GET", "/api/v1/flows/f1/observe?worker=old");
  EXPECT_EQ(offline.Find("stats")->Find("received")->int64_value(), 5);
  EXPECT_EQ(offline.Find("stats")->Find("failed")->int64_value(), 1);
  EXPECT_EQ(Text(*offline.Find("source"), "status"), "offline");
  // The sample time must stay that of the last report, so that a reader can see how old the
  // figures are.
  EXPECT_EQ(offline.Find("sample_at")->int64_value(), reported);
  EXPECT_EQ(Text(offline.Find("targets")->array()[0], "destination_id"), "d1");
  EXPECT_EQ(offline.Find("targets")->array()[0].Find("sent")->int64_value(), 4);
}

// A routed branch of `n` points, as a worker keeps it in its failure list.
model::Item FailedBranch(int64_t id, int n) {
  // The points get the values 0 to n - 1 and the timestamps 1 to n, which keeps them distinct.
  std::vector<point::Point> pts;
  for (int i = 0; i < n; ++i) {
    pts.push_back(point::NewPoint("cpu", {point::NewKV("v", int64_t{i})},
                                  {point::WithTimestamp(i + 1)}));
  }
  auto enc =
      point::GetEncoder({point::WithEncEncoding(point::Encoding::kProtobuf)});
  engine::Prepared p;
  // Takes the first encoded batch as the body; `count` is set separately and has to agree with the
  // points in it.
  p.body = enc->Encode(pts).value().at(0);
  p.count = n;
  model::Item item;
  item.id = id;
  item.flow_id = "f1";
  item.category = "metric";
  item.state = "failed";
  item.payload = engine::MarshalPrepared(p).value();
  return item;
}

// Covers the list of failures, the refused commands, one command of each kind answered by its
// worker, and a command that no worker answers in time.
TEST_F(ClusterRoutesTest, FailureRecordsLiveOnTheirWorkers) {
  // With no workers the answer is an empty array, not null.
  EXPECT_EQ(Call("GET", "/api/v1/failures").body(), "[]\n");
  Reporter w1 = Joined("w1");
  Reporter w2 = Joined("w2");
  // Both workers hold an item with id 3, which shows that an id alone does not tell which record
  // is meant.
  w1.report.failures = {model::Item{.worker_id = "w1", .id = 3},
                        model::Item{.worker_id = "w1", .id = 4}};
  w2.report.failures = {model::Item{.worker_id = "w2", .id = 3}};
  // The second worker reports first, yet w1's items are expected ahead of w2's: the list does not
  // follow the order of reports.
  Sync(w2);
  Sync(w1);
  base::json::Value list = Ok("GET", "/api/v1/failures");
  std::vector<std::string> seen;
  for (const base::json::Value& item : list.array()) {
    seen.push_back(Text(item, "worker_id") + "/" +
                   std::to_string(item.Find("id")->int64_value()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"w1/3", "w1/4", "w2/3"}));

  struct Refusal {
    const char* method;
    const char* path;
    const char* text;
  };
  // The id "x" comes without a worker too and is refused for the id, which fixes the order of the
  // two checks. An empty `worker=` counts as missing.
  const Refusal refusals[] = {
      {"GET", "/api/v1/failures/3/sample", "失败记录操作需要 worker 参数"},
      {"POST",
       "/api/v1/failures/3/replay?worker=", "失败记录操作需要 worker 参数"},
      {"DELETE", "/api/v1/failures/3", "失败记录操作需要 worker 参数"},
      {"DELETE", "/api/v1/failures/x",
       "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"POST", "/api/v1/failures/3/replay?worker=w9",
       "Worker 离线，无法操作本地记录"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Refused(Call(c.method, c.path), 400, c.text);
  }

  // Each command reaches the worker that holds the record at its next sync
  // and is answered by its result at the one after.
  struct Case {
    const char* method;
    std::string path;
    const char* kind;
    cluster::Result answer;
    int status;
  };
  // The delete case ends in 400 although its text says the record does not exist: the worker's
  // error arrives as plain text, not as the store's not-found error, so Fail uses its default
  // status.
  const Case cases[] = {
      {"GET", "/api/v1/failures/3/sample?worker=w2", "sample",
       cluster::Result{.items = {FailedBranch(3, 3)}, .done = true}, 200},
      {"POST", "/api/v1/failures/3/replay?worker=w2", "replay",
       cluster::Result{.done = true}, 200},
      {"DELETE", "/api/v1/failures/3?worker=w2", "delete",
       cluster::Result{.error = "记录不存在", .done = true}, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Declared before the thread that writes to it, and read only after the join.
    http::Response reply;
    std::thread call = Async(c.method, c.path, &reply);
    // Waits until the request's thread sleeps on the fake clock. Syncing sooner could find no
    // command queued yet.
    clock_.WaitForSleepers(1);
    // The other worker syncs first and must get nothing, although it holds an item 3 of its own.
    EXPECT_TRUE(Sync(w1).commands.empty());
    cluster::Plan plan = Sync(w2);
    ASSERT_EQ(plan.commands.size(), 1u);
    EXPECT_EQ(plan.commands[0].kind, c.kind);
    EXPECT_EQ(plan.commands[0].item_id, 3);
    // Results are keyed by the command's id, which is how the manager matches an answer to the
    // waiting request.
    w2.report.results[plan.commands[0].id] = c.answer;
    Sync(w2);
    // Cleared once delivered, so the next sync does not send the same answer again.
    w2.report.results.clear();
    // The waiting request looks for its result at intervals; moving the clock by one interval
    // wakes it.
    clock_.Advance(cluster::kCommandPoll);
    call.join();
    EXPECT_EQ(reply.status(), c.status) << reply.body();
    if (c.status != 200) {
      EXPECT_EQ(reply.body(), c.answer.error + "\n");
    } else if (std::string_view(c.kind) != "sample") {
      EXPECT_EQ(reply.body(), "{\"ok\":true}\n");
    } else {
      base::Result<base::json::Value> v = base::json::Parse(reply.body());
      ASSERT_TRUE(v.ok()) << reply.body();
      EXPECT_EQ(v->Find("id")->int64_value(), 3);
      EXPECT_EQ(Text(*v, "state"), "failed");
      base::Result<base::json::Value> sample =
          base::json::Parse(Text(*v, "sample_text"));
      ASSERT_TRUE(sample.ok()) << reply.body();
      // The branch was built with 3 points, so the sample text must parse as JSON with 3 entries.
      EXPECT_EQ(sample->size(), 3u);
    }
  }

  // A worker that does not answer in 12 seconds.
  http::Response late;
  std::thread call =
      Async("POST", "/api/v1/failures/4/replay?worker=w1", &late);
  // The clock may move only once the request is waiting; otherwise its deadline would be counted
  // from the later time.
  clock_.WaitForSleepers(1);
  clock_.Advance(std::chrono::seconds(12));
  call.join();
  Refused(late, 400, "context deadline exceeded");
  // A command whose caller has given up must not be carried out later, so the next sync of w1
  // brings none.
  EXPECT_TRUE(Sync(w1).commands.empty()) << "withdrawn at the deadline";
}

// Walks two workers through their administration. The steps build on each other, because the audit
// records compared at the end list everything done to workers here, refused requests included.
TEST_F(ClusterRoutesTest, WorkerAdministration) {
  base::json::Value token = Ok("POST", "/api/v1/workers/join-tokens");
  EXPECT_EQ(Text(token, "token").size(), 48u);
  EXPECT_EQ(token.Find("expires_at")->int64_value(),
            NowMs() + cluster::kJoinTokenMillis);
  // The token joins a worker.
  ASSERT_TRUE(manager_->Join("w1", "edge", Text(token, "token"), "h").ok());
  // The local worker is added after w1 but is expected first in the list, so w1 is at index 1
  // below.
  ASSERT_TRUE(manager_->Local("local", "this host").ok());

  base::json::Value list = Ok("GET", "/api/v1/workers");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(Text(list.array()[0], "id"), "local");
  EXPECT_EQ(Text(Ok("GET", "/api/v1/workers/w1"), "name"), "edge");
  Refused(Call("GET", "/api/v1/workers/w9"), 404, "记录不存在");

  // A key with write scope, used further down to repeat the drain as a different caller than the
  // session.
  const std::string key = CreateKey(session_, "write", "robot");
  struct Case {
    const char* label;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string reply;  // the body without its line feed; empty: not checked
  };
  // The order matters: the first case renames w1 to "edge-2", and the audit lines of the later
  // refusals carry that name. Adding or moving a case changes the expected audit list as well.
  const Case cases[] = {
      {"rename with labels", "PATCH", "/api/v1/workers/w1",
       R"({"name":"edge-2","labels":{"zone":"a"}})", 200, R"({"ok":true})"},
      {"a name too long", "PATCH", "/api/v1/workers/w1",
       R"({"name":")" + std::string(129, 'n') + R"("})", 400, "名称或标签过长"},
      {"an unknown key", "PATCH", "/api/v1/workers/w1", R"({"colour":1})", 400,
       "请求格式不正确"},
      {"an unknown worker", "PATCH", "/api/v1/workers/w9", "{}", 404,
       "记录不存在"},
      {"resume before any report", "POST", "/api/v1/workers/w1/resume", "", 400,
       "Worker 必须在线且存储健康"},
      {"removal without a drained report", "DELETE", "/api/v1/workers/w1", "",
       400, "尚未收到在线 Worker 的最终排空确认；强制移除须显式 force=true"},
      {"force in capitals does not force", "DELETE",
       "/api/v1/workers/w1?force=TRUE", "", 400,
       "尚未收到在线 Worker 的最终排空确认；强制移除须显式 force=true"},
      {"the local worker", "DELETE", "/api/v1/workers/local?force=true", "",
       400, "本机 Worker 请使用排空关闭，可随后恢复"},
      {"drain an unknown worker", "POST", "/api/v1/workers/w9/drain", "", 404,
       "记录不存在"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Call(c.method, c.path, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (!c.reply.empty()) {
      EXPECT_EQ(w.body(), c.reply + "\n");
    }
  }
  // Checked after all the cases, so it also shows that the refused edits left the name and label
  // alone.
  std::vector<cluster::Node> nodes = manager_->Nodes();
  EXPECT_EQ(nodes[1].name, "edge-2");
  EXPECT_EQ(nodes[1].labels,
            (std::map<std::string, std::string>{{"zone", "a"}}));

  // Only "assign": the name and the labels go.
  Ok("PATCH", "/api/v1/workers/w1", R"({"assign":false})");
  nodes = manager_->Nodes();
  EXPECT_EQ(nodes[1].name, "");
  EXPECT_TRUE(nodes[1].labels.empty());
  EXPECT_FALSE(nodes[1].assign);

  // A drain by session and again by key: one operation, on both records.
  const std::string operation =
      Text(Ok("POST", "/api/v1/workers/w1/drain"), "operation_id");
  EXPECT_EQ(operation.size(), 48u);
  http::Response by_key =
      Do(WithKey(key, MakeRequest("POST", "/api/v1/workers/w1/drain")));
  // Draining a worker that is already draining returns the operation under way, not a new one.
  EXPECT_EQ(by_key.body(), R"({"operation_id":")" + operation + "\"}\n");

  Reporter w1;
  // The same worker joins again with the token it used before, this time to keep the identity it
  // needs for syncing.
  w1.identity = *manager_->Join("w1", "edge", Text(token, "token"), "h");
  w1.report.protocol = cluster::kProtocol;
  w1.report.healthy = true;
  // Resuming needs a worker that is online and healthy, and the refusal in the table above came
  // from the lack of any report. This sync supplies it.
  Sync(w1);
  Ok("POST", "/api/v1/workers/w1/resume");
  EXPECT_FALSE(manager_->Nodes()[1].draining);
  Ok("DELETE", "/api/v1/workers/w1?force=true");
  // A removed worker stays in the list and is only marked, so the index is still valid.
  EXPECT_TRUE(manager_->Nodes()[1].removed);

  std::vector<std::string> got;
  for (const base::json::Value& rec : Audit("workers")) {
    // Folds a record into one line of action, id, name and status. An empty name leaves two blanks
    // in a row, as in `worker.resume w1  200`.
    std::string line = Text(rec, "action") + " " + Text(rec, "object_id") +
                       " " + Text(rec, "object_name") + " " +
                       std::to_string(rec.Find("status")->int64_value());
    if (rec.Find("operation_id") != nullptr) {
      // Both drains must show " op"; " other op" would mean that the second drain had started an
      // operation of its own.
      line += Text(rec, "operation_id") == operation ? " op" : " other op";
    }
    if (rec.Find("forced") != nullptr) line += " forced";
    got.push_back(line);
  }
  // Newest first, so the list reads upwards from the join token. The names are empty from the edit
  // that sent only "assign" onwards. `force=TRUE` leaves no " forced" mark, while the refused
  // forced removal of the local worker does.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "worker.remove w1  200 forced",
                     "worker.resume w1  200",
                     "worker.drain w1  200 op",
                     "worker.drain w1  200 op",
                     "worker.edit w1  200",
                     "worker.drain w9  404",
                     "worker.remove local this host 400 forced",
                     "worker.remove w1 edge-2 400",
                     "worker.remove w1 edge-2 400",
                     "worker.resume w1 edge-2 400",
                     "worker.edit w9  404",
                     "worker.edit w1 edge-2 400",
                     "worker.edit w1 edge-2 400",
                     "worker.edit w1 edge-2 200",
                     "worker.join_token   200",
                 }));
}

// Follows one flow from draft to published, with a single worker that syncs once before publishing
// and not again.
TEST_F(ClusterRoutesTest, DeploymentAndStatus) {
  SaveDestination("d1");
  Ok("PUT", "/api/v1/flows/f1",
     R"({"name":"x","source":{"type":"http_server","config":{"token":"t"}},)"
     R"("destination_id":"d1"})");
  Reporter w1 = Joined("w1");
  Sync(w1);

  // As a draft the flow has version 0, and the worker is listed but not wanted for it.
  base::json::Value draft = Ok("GET", "/api/v1/flows/f1/deployment");
  EXPECT_EQ(draft.Find("version")->int64_value(), 0);
  EXPECT_EQ(Text(draft, "status"), "stopped");
  ASSERT_EQ(draft.Find("workers")->size(), 1u);
  EXPECT_FALSE(draft.Find("workers")->array()[0].Find("desired")->bool_value());
  Refused(Call("GET", "/api/v1/flows/nope/deployment"), 404, "记录不存在");

  const base::json::Value published = Ok("POST", "/api/v1/flows/f1/publish");
  const int64_t v = published.Find("revision")->int64_value();
  base::json::Value running = Ok("GET", "/api/v1/flows/f1/deployment");
  EXPECT_EQ(running.Find("version")->int64_value(), v);
  // The worker has not reported since the publish, so the deployment is still on its way and not
  // yet running.
  EXPECT_EQ(Text(running, "status"), "syncing");
  EXPECT_TRUE(
      running.Find("workers")->array()[0].Find("desired")->bool_value());

  base::json::Value status = Ok("GET", "/api/v1/status");
  ASSERT_EQ(status.Find("flows")->size(), 1u);
  EXPECT_EQ(Text(status.Find("flows")->array()[0], "id"), "f1");
  // Deployments are keyed by flow id here, and the version must agree with the one the publish
  // returned.
  EXPECT_EQ(
      status.Find("deployments")->Find("f1")->Find("version")->int64_value(),
      v);
}

// Each address is sent with PUT and then read back, so a refusal is checked both for its text and
// for leaving the stored address as it was.
TEST_F(ClusterRoutesTest, IngressAddress) {
  EXPECT_EQ(Call("GET", "/api/v1/settings/ingress").body(), "{\"url\":\"\"}\n");
  struct Case {
    const char* label;
    std::string url;
    const char* stored;  // nullptr: refused, the stored value stays
  };
  const Case cases[] = {
      {"blanks and trailing slashes", "  https://in.example/base//  ",
       "https://in.example/base"},
      {"a scheme in capitals, kept as written", "HTTPS://In.Example:8443",
       "HTTPS://In.Example:8443"},
      {"only slashes clears it", " /// ", ""},
      {"plain http", "http://10.0.0.1/x", "http://10.0.0.1/x"},
      {"a user part", "https://u:p@in.example", nullptr},
      {"a query", "https://in.example/?token=1", nullptr},
      {"a bare question mark", "https://in.example?", nullptr},
      {"a fragment", "https://in.example/#x", nullptr},
      {"no host", "https:///path", nullptr},
      {"another scheme", "ftp://in.example", nullptr},
      {"no scheme", "in.example", nullptr},
  };
  std::string stored = "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::JsonWriter body;
    body.BeginObject();
    body.StringMember("url", c.url);
    body.EndObject();
    http::Response w = Call("PUT", "/api/v1/settings/ingress", body.str());
    if (c.stored == nullptr) {
      Refused(w, 400, "请输入不含凭证或查询参数的 HTTP(S) 接入地址");
    } else {
      // Changed only for an accepted address, which makes the read below expect the former one
      // after a refusal.
      stored = c.stored;
      EXPECT_EQ(w.status(), 200) << w.body();
    }
    base::JsonWriter want;
    want.BeginObject();
    want.StringMember("url", stored);
    want.EndObject();
    // Compares the whole body, line feed included, so a member added to the reply would fail here.
    EXPECT_EQ(Call("GET", "/api/v1/settings/ingress").body(),
              want.str() + "\n");
  }
  // The newest record belongs to the last case, a refused address: refused changes to the setting
  // are audited under the same action.
  EXPECT_EQ(Text(Audit("settings").at(0), "action"), "settings.ingress");
}

}  // namespace
}  // namespace quorvane::server
