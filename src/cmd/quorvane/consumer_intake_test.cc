// Consumer intake end to end in the running program: a Redis list flow
// takes what a producer pushes, stores it and delivers it to a loopback
// HTTP destination, leaving neither the list nor its processing list
// holding anything; a Redis stream flow does the same through a consumer
// group and acknowledges what it stored.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/redis/client.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

std::string AllBodies(const HttpTestServer& sink) {
  std::string all;
  for (const ReceivedRequest& r : sink.requests()) all += r.body + "\n";
  return all;
}

TEST(ConsumerIntakeTest, RedisListAndStreamFlowsReachTheSink) {
  testing::TempDir redis_dir;
  const int port = testing::FreePort();
  testing::Process server(
      "redis-server",
      {"--port", std::to_string(port), "--bind", "127.0.0.1", "--dir",
       redis_dir.path(), "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(testing::WaitForTcp(port)) << server.Stderr();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto client = redis::Client::Dial(base::Context(), {.address = address});
  ASSERT_TRUE(client.ok()) << client.error().message();
  auto run = [&](std::initializer_list<std::string_view> args) {
    std::string command;
    redis::AppendCommand(&command, args);
    auto replies = (*client)->Pipeline(base::Context(), command, 1);
    return replies.ok() ? replies->front() : redis::Reply();
  };
  run({"LPUSH", "jobs", R"({"job":"first"})"});
  run({"LPUSH", "jobs", R"({"job":"second"})"});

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
  console.Ok("PUT", "/api/v1/flows/rl",
             R"({"name":"rl","source":{"type":"redis","config":{"address":")" +
                 address +
                 R"(","key":"jobs","mode":"list"}},"destination_id":"sink"})");
  console.Ok("POST", "/api/v1/flows/rl/publish");

  auto sink_has = [&](const std::string& part) {
    return testing::PollUntil(
        [&] { return AllBodies(sink).find(part) != std::string::npos; },
        seconds(60));
  };
  EXPECT_TRUE(sink_has("first")) << AllBodies(sink) << service.log().Text();
  EXPECT_TRUE(sink_has("second"));
  run({"LPUSH", "jobs", R"({"job":"third"})"});
  EXPECT_TRUE(sink_has("third")) << AllBodies(sink);
  EXPECT_TRUE(sink_has("redis_key")) << AllBodies(sink);
  EXPECT_TRUE(testing::PollUntil([&] {
    return run({"LLEN", "jobs"}).integer == 0 &&
           run({"LLEN", "jobs:quorvane:rl"}).integer == 0;
  }));

  // A stream flow reads under a consumer named after the flow and this
  // worker's stored identity, not the machine's name.
  console.Ok(
      "PUT", "/api/v1/flows/rs",
      R"({"name":"rs","source":{"type":"redis","config":{"address":")" +
          address +
          R"(","key":"events","mode":"stream","group_id":"g",)"
          R"("offset":"earliest","format":"ndjson"}},"destination_id":"sink"})");
  console.Ok("POST", "/api/v1/flows/rs/publish");
  run({"XADD", "events", "*", "b", "2", "a", "1"});
  EXPECT_TRUE(sink_has("redis_stream"))
      << AllBodies(sink) << service.log().Text();
  const redis::Reply consumers = run({"XINFO", "CONSUMERS", "events", "g"});
  ASSERT_EQ(consumers.elements.size(), 1u);
  // [name, <name>, pending, <n>, ...]
  const std::string name = consumers.elements[0].elements[1].text;
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_TRUE(name.starts_with("tarnlet-rs-")) << name;
  EXPECT_GT(name.size(), std::string("tarnlet-rs-").size());
  EXPECT_NE(name, "tarnlet-rs-" + std::string(host));
  EXPECT_TRUE(testing::PollUntil([&] {
    return run({"XPENDING", "events", "g"}).elements[0].integer == 0;
  }));
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
