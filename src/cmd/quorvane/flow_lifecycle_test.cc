// A new user's first flow, through the management API and the ingest
// listener only, on a server that runs its local worker: a destination
// and a flow are created and published, data is pushed, the first
// delivery fails and is inspected and replayed, and the flow is stopped
// and deleted once the worker has confirmed.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/base/json/value.h"
#include "src/base/json_writer.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/http/listener.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Worker reports come every 5 seconds; a command needs two of them.
constexpr milliseconds kReportWait = seconds(30);

int64_t Counter(const base::json::Value& view, const char* key) {
  const base::json::Value* stats = view.Find("stats");
  const base::json::Value* v = stats != nullptr ? stats->Find(key) : nullptr;
  return v != nullptr && v->is_number() ? v->int64_value() : -1;
}

// The value as compact JSON, for failure messages.
std::string Dump(const base::json::Value& v) {
  base::JsonWriter w;
  base::json::WriteJson(w, v);
  return w.str();
}

// Polls `done` about every 100 ms for up to `limit`.
template <typename F>
bool Eventually(F&& done, milliseconds limit = kReportWait) {
  return testing::PollUntil(
      [&] {
        if (done()) return true;
        std::this_thread::sleep_for(milliseconds(100));
        return false;
      },
      limit);
}

TEST(FlowLifecycleTest, FromFirstFlowToDeletionThroughTheApi) {
  // The gateway a user points the flow at: it refuses the first delivery
  // for good and takes every later one.
  std::atomic<int> deliveries{0};
  http::IoPool io(1);
  http::ListenerOptions sink_options;
  sink_options.address = "127.0.0.1:0";
  sink_options.handler = [&deliveries](http::Request&, http::Response& w) {
    if (deliveries.fetch_add(1) == 0) {
      w.WriteHeader(400);
      w.Write("bad batch");
      return;
    }
    w.WriteHeader(204);
  };
  auto sink = http::Listener::Start(io, std::move(sink_options));
  ASSERT_TRUE(sink.ok()) << sink.error().message();

  testing::TempDir dir;
  InProcessService service(dir.path());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();

  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/sink",
             R"({"name":"sink","url":"http://)" + (*sink)->address() +
                 R"(","token":"sink-token"})");
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"sink"})");
  EXPECT_EQ(console.Call("GET", "/api/v1/flows/orders/observe").body,
            "发布数据流后可查看运行链路\n");
  console.Ok("POST", "/api/v1/flows/orders/publish");

  // The worker takes the flow at its next sync; until then it refuses
  // input with a retry.
  testing::HttpClient ingest("http://" + service.options().ingest_listen);
  int pushed = 0;
  ASSERT_TRUE(Eventually([&] {
    base::Result<testing::HttpResponse> r =
        ingest.Do({"POST",
                   "/ingest/orders",
                   {{"Authorization", "Bearer push-token"},
                    {"Content-Type", "application/json"}},
                   R"({"message":"hello"})"});
    pushed = r.ok() ? r->status : 0;
    return pushed == 200 || pushed == 204;
  })) << pushed;

  // The run view shows the batch received and its delivery failed.
  base::json::Value view;
  ASSERT_TRUE(Eventually([&] {
    view = console.Ok("GET", "/api/v1/flows/orders/observe");
    return Counter(view, "received") == 1 && Counter(view, "failed") == 1;
  })) << Dump(view);
  EXPECT_EQ(view.Find("destinations")->array()[0].Find("token")->string_value(),
            "********");
  EXPECT_EQ(view.Find("deployment")->Find("status")->string_value(), "running");

  base::json::Value failures = console.Ok("GET", "/api/v1/failures");
  ASSERT_EQ(failures.size(), 1u) << Dump(failures);
  const base::json::Value& failed = failures.array()[0];
  const std::string item = std::to_string(failed.Find("id")->int64_value());
  const std::string worker = failed.Find("worker_id")->string_value();
  EXPECT_EQ(failed.Find("error")->string_value(), "Vossmere HTTP 400");
  EXPECT_EQ(console.Call("GET", "/api/v1/failures/" + item + "/sample").body,
            "失败记录操作需要 worker 参数\n");
  base::json::Value sample = console.Ok(
      "GET", "/api/v1/failures/" + item + "/sample?worker=" + worker);
  ASSERT_NE(sample.Find("sample_text"), nullptr) << Dump(sample);
  EXPECT_NE(sample.Find("sample_text")->string_value().find("\"hello\""),
            std::string::npos);

  // Replayed, the batch is delivered.
  console.Ok("POST", "/api/v1/failures/" + item + "/replay?worker=" + worker);
  ASSERT_TRUE(Eventually([&] {
    view = console.Ok("GET", "/api/v1/flows/orders/observe?worker=" + worker);
    return Counter(view, "failed") == 0 && Counter(view, "sent") == 1;
  })) << Dump(view);
  EXPECT_EQ(deliveries.load(), 2);
  EXPECT_EQ(console.Call("GET", "/api/v1/failures").body, "[]\n");

  // Stopped, the flow goes once the worker has reported it stopped.
  console.Ok("POST", "/api/v1/flows/orders/stop");
  testing::HttpResponse deleted;
  ASSERT_TRUE(Eventually([&] {
    deleted = console.Call("DELETE", "/api/v1/flows/orders");
    if (deleted.status == 200) return true;
    // Only waits for the worker, never another refusal.
    EXPECT_TRUE(deleted.body == "等待 Worker 确认最新下发后的停止状态\n" ||
                deleted.body == "先停止数据流并等待 Worker 确认\n")
        << deleted.body;
    return false;
  })) << deleted.body;
  EXPECT_EQ(console.Call("GET", "/api/v1/flows/orders").status, 404);

  // The replay was audited with the worker that holds the record.
  base::json::Value audit =
      console.Ok("GET", "/api/v1/audit-logs?resource=failures");
  ASSERT_EQ(audit.Find("items")->size(), 1u);
  EXPECT_EQ(audit.Find("items")->array()[0].Find("worker_id")->string_value(),
            worker);
  (*sink)->Shutdown(seconds(0));
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
