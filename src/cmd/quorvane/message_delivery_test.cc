// Flows whose destination is a Redis list, an MQTT topic, a NATS subject,
// a PostgreSQL table or a MongoDB collection, through the management API
// and the ingest listener of the running service: what is pushed arrives,
// one message, row or document per point.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "src/base/context.h"
#include "src/base/json/parse.h"
#include "src/cmd/quorvane/entry.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/mongo/testutil/fake_server.h"
#include "src/mqtt/client.h"
#include "src/nats/testutil/subscriber.h"
#include "src/postgres/client.h"
#include "src/redis/client.h"
#include "src/testing/brokers.h"
#include "src/testing/http_client.h"
#include "src/testing/mosquitto.h"
#include "src/testing/poll.h"
#include "src/testing/postgres.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;

// Pushes two records to the flow "orders" until the worker, which takes
// the flow at its next sync, accepts them.
::testing::AssertionResult PushHelloWorld(const InProcessService& service) {
  // The address comes from the service's own options, so the push goes to the listener this
  // instance was started with.
  testing::HttpClient ingest("http://" + service.options().ingest_listen);
  int pushed = 0;
  const bool ok = testing::PollUntil(
      [&] {
        base::Result<testing::HttpResponse> r =
            ingest.Do({"POST",
                       "/ingest/orders",
                       {{"Authorization", "Bearer push-token"},
                        {"Content-Type", "application/json"}},
                       R"([{"message":"hello"},{"message":"world"}])"});
        // A request that gets no response counts as status 0, so it is retried like a refusal, and
        // a final "last status 0" means that the last attempt never got an answer.
        pushed = r.ok() ? r->status : 0;
        // Polling stops at the first accepted push. A second accepted batch would leave four
        // entries where the Redis and MongoDB tests expect exactly two.
        if (pushed == 200 || pushed == 204) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      seconds(60));
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "last status " << pushed;
}

TEST(MessageDeliveryTest, PushedPointsArriveInARedisList) {
  // Declared before the Redis process and the service, and so destroyed after them: both are given
  // paths in this directory.
  testing::TempDir dir;
  const int redis_port = testing::FreePort();
  // An empty --save and --appendonly no switch off snapshots and the append-only file, so the list
  // exists in memory only.
  testing::Process redis(
      "redis-server",
      {"--port", std::to_string(redis_port), "--bind", "127.0.0.1", "--dir",
       dir.path(), "--save", "", "--appendonly", "no"});
  ASSERT_TRUE(testing::WaitForTcp(redis_port)) << redis.Stdout();
  const std::string redis_address = "127.0.0.1:" + std::to_string(redis_port);

  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();

  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  // The JSON is cut around the address: the first literal ends with the value's opening quote and
  // the second begins with its closing quote.
  console.Ok("PUT", "/api/v1/destinations/cache",
             R"({"name":"cache","type":"redis","config":{"address":")" +
                 redis_address + R"(","key":"events","encoding":"text"}})");
  // The flow refers to its destination by id, so the destination is stored first. The flow name
  // and the token must match the path and the bearer header that PushHelloWorld sends.
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"cache"})");
  console.Ok("POST", "/api/v1/flows/orders/publish");

  ASSERT_TRUE(PushHelloWorld(service));

  auto client = redis::Client::Dial(base::Context(), {.address = redis_address});
  ASSERT_TRUE(client.ok()) << client.error().message();
  std::vector<redis::Reply> list;
  // An accepted push does not mean that the points have reached Redis yet, so the list is read
  // repeatedly for up to 60 seconds.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // Built anew on each attempt because AppendCommand adds to the string: a kept one would
        // carry a second LRANGE while Pipeline is told to expect one reply.
        std::string wire;
        redis::AppendCommand(&wire, {"LRANGE", "events", "0", "-1"});
        auto replies = client.value()->Pipeline(base::Context(), wire, 1);
        if (!replies.ok()) return false;
        list = replies.value()[0].elements;
        // Surplus entries end the wait too, and the exact size check below then reports them
        // without running into the timeout.
        return list.size() >= 2;
      },
      seconds(60)))
      << service.log().Text();
  ASSERT_EQ(list.size(), 2u);
  // LRANGE 0 -1 returns the whole list from its head, so these two checks cover order as well as
  // content. With the text encoding a point arrives as its message and a newline.
  EXPECT_EQ(list[0].text, "hello\n");
  EXPECT_EQ(list[1].text, "world\n");
}

TEST(MessageDeliveryTest, PushedPointsArriveOnAnMqttTopic) {
  if (!testing::Mosquitto::Installed()) GTEST_SKIP() << "mosquitto absent";
  testing::Mosquitto broker;
  ASSERT_TRUE(broker.Up()) << broker.Log();
  // One deadline covers dialling, subscribing and both receives, so the time spent starting the
  // service and pushing counts against the same 120 seconds.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(120));
  auto sub = mqtt::Client::Dial(ctx, {.address = broker.address()});
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  // Subscribed before the flow exists, since a broker does not pass earlier, unretained messages
  // to a new subscriber. A message is delivered at the lower of the publisher's and the
  // subscription's QoS, so both this filter and the destination must say 2 for the QoS check below
  // to hold.
  const mqtt::Subscription filters[] = {{"events/orders", 2}};
  ASSERT_TRUE(sub.value()->Subscribe(ctx, filters).ok());

  testing::TempDir dir;
  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/broker",
             R"({"name":"broker","type":"mqtt","url":"tcp://)" +
                 broker.address() +
                 R"(","config":{"topic":"events/orders","qos":2,"encoding":"text"}})");
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"broker"})");
  console.Ok("POST", "/api/v1/flows/orders/publish");
  ASSERT_TRUE(PushHelloWorld(service));

  // Receives in a fixed sequence, so "world" arriving ahead of "hello" fails the test.
  for (const char* want : {"hello\n", "world\n"}) {
    auto m = sub.value()->Receive(ctx);
    ASSERT_TRUE(m.ok()) << m.error().message() << service.log().Text();
    EXPECT_EQ(m->payload, want);
    EXPECT_EQ(m->qos, 2);
    ASSERT_TRUE(sub.value()->Ack(ctx, m.value()).ok());
  }
}

TEST(MessageDeliveryTest, PushedPointsArriveOnANatsSubject) {
  testing::NatsServer nats;
  // Checked ahead of ready(), so that a machine without the server skips the test instead of
  // failing it.
  if (!testing::NatsServer::present()) GTEST_SKIP() << "no nats-server";
  ASSERT_TRUE(nats.ready()) << nats.Log();
  ::quorvane::nats::testutil::Subscriber sub(nats.Url(), "orders.out");
  // The subscription has to stand before anything is pushed: core NATS keeps no messages for
  // subscribers that come later.
  ASSERT_TRUE(sub.ok());

  testing::TempDir dir;
  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/bus",
             R"({"name":"bus","type":"nats","url":")" + nats.Url() +
                 R"(","config":{"subject":"orders.out","encoding":"text"}})");
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"bus"})");
  console.Ok("POST", "/api/v1/flows/orders/publish");
  ASSERT_TRUE(PushHelloWorld(service));

  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    std::optional<std::string> m = sub.Next(60000);
    ASSERT_TRUE(m.has_value()) << service.log().Text();
    got.push_back(*m);
  }
  // Comparing the whole vector checks the order of the two messages along with their text.
  EXPECT_EQ(got, (std::vector<std::string>{"hello\n", "world\n"}));
}

// Publishes the flow "orders" from the push source to `destination` (a
// destination body of the management API) under the id "store".
void PublishOrdersTo(Console& console, const std::string& destination) {
  // The destination comes first because the flow names it by the id "store". The body passed in
  // should carry that same name, as both callers' bodies do.
  console.Ok("PUT", "/api/v1/destinations/store", destination);
  console.Ok("PUT", "/api/v1/flows/orders",
             R"({"name":"orders","source":{"type":"http_server","config":)"
             R"({"token":"push-token"}},"destination_id":"store"})");
  console.Ok("POST", "/api/v1/flows/orders/publish");
}

TEST(MessageDeliveryTest, PushedPointsBecomeRowsOfAPostgresTable) {
  if (!testing::PostgresServer::present()) {
    GTEST_SKIP() << "PostgreSQL 15 is not installed";
  }
  // The server is shared, so its database may still hold tables from earlier use.
  testing::PostgresServer& pg = testing::PostgresServer::Shared();
  ASSERT_TRUE(pg.ready()) << pg.Why();
  auto admin = postgres::Conn::Connect(base::Context(),
                                       {.conninfo = pg.Conninfo()});
  ASSERT_TRUE(admin.ok()) << admin.error().message();
  // Leftover rows would change the aggregate that the poll below compares. With the table gone,
  // the destination needs "create_table" set to make it again.
  ASSERT_TRUE(
      admin.value()->Exec(base::Context(), "DROP TABLE IF EXISTS orders").ok());

  testing::TempDir dir;
  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  PublishOrdersTo(console, R"({"name":"store","type":"postgresql","url":")" +
                               pg.Url() +
                               R"(","config":{"table":"public.orders",)"
                               R"("create_table":true}})");
  ASSERT_TRUE(PushHelloWorld(service));
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // The condition is turned into a statement that fails until it holds, so only ok() has to
        // be looked at; a table that does not exist yet fails the same way and is retried. IS
        // DISTINCT FROM matters for an empty table: string_agg is then NULL, and a plain <> would
        // yield NULL, skip the RAISE and pass. Sorting makes row order irrelevant, while a
        // duplicate gives "hello,hello,world" and never matches.
        return admin.value()
            ->Exec(base::Context(),
                   "DO $$ BEGIN IF (SELECT string_agg(fields->>'message', ',' "
                   "ORDER BY fields->>'message') FROM orders) IS DISTINCT FROM "
                   "'hello,world' THEN RAISE 'not yet'; END IF; END $$")
            .ok();
      },
      seconds(60)))
      << service.log().Text();
}

TEST(MessageDeliveryTest, PushedPointsBecomeDocumentsOfAMongoCollection) {
  // Declared before the service, so it is still there to be written to while the service is torn
  // down.
  mongo::testutil::FakeServer fake;
  testing::TempDir dir;
  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  PublishOrdersTo(console, R"({"name":"store","type":"mongodb","url":")" +
                               fake.Uri() +
                               R"(","config":{"database":"shop",)"
                               R"("collection":"orders"}})");
  ASSERT_TRUE(PushHelloWorld(service));
  ASSERT_TRUE(testing::PollUntil([&] { return fake.Stored().size() >= 2; },
                                 seconds(60)))
      << service.log().Text();
  // One copy serves all the checks below, so the size and the texts belong to the same moment.
  const std::vector<std::string> docs = fake.Stored();
  ASSERT_EQ(docs.size(), 2u);
  // Searches for a part of the text, so other fields in the document do not matter, but the spaces
  // around the colon must match the way the fake server prints documents.
  EXPECT_NE(docs[0].find(R"("message" : "hello")"), std::string::npos)
      << docs[0];
  EXPECT_NE(docs[1].find(R"("message" : "world")"), std::string::npos)
      << docs[1];
  // The database name is taken from the insert commands, because the stored texts are checked only
  // for the message.
  for (const auto& insert : fake.Commands("insert")) {
    EXPECT_EQ(insert.database, "shop");
  }
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
