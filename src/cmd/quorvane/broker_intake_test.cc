// Broker consumers end to end in the running program: flows configured
// through the management API consume a broker on loopback and their
// records reach a loopback HTTP destination: Kafka from the library's mock
// cluster, AMQP from rabbitmq-server.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/cmd/quorvane/entry_test_util.h"
#include "src/amqp/testutil/admin.h"
#include "src/kafka/testutil/mock_cluster.h"
#include "src/testing/brokers.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// A service with one sink destination and the flows to publish.
struct Rig {
  HttpTestServer sink{
      [](const ReceivedRequest&) { return CannedResponse{.status = 200}; }};
  testing::TempDir dir;
  InProcessService service{dir.path()};
  Console console{service.options().admin_listen};

  bool Start() {
    if (!service.WaitStarted() || !console.Login()) return false;
    console.Ok("PUT", "/api/v1/destinations/sink",
               R"({"name":"sink","type":"http","url":")" + sink.url() +
                   R"(/points","config":{"encoding":"ndjson"}})");
    return true;
  }
  void Flow(const std::string& id, const std::string& type,
            const std::string& config) {
    console.Ok("PUT", "/api/v1/flows/" + id,
               R"({"name":")" + id + R"(","source":{"type":")" + type +
                   R"(","config":)" + config +
                   R"(},"destination_id":"sink"})");
    console.Ok("POST", "/api/v1/flows/" + id + "/publish");
  }
  std::string Bodies() const {
    std::string all;
    for (const ReceivedRequest& r : sink.requests()) all += r.body + "\n";
    return all;
  }
  bool SinkHas(const std::string& part) const {
    return testing::PollUntil(
        [&] { return Bodies().find(part) != std::string::npos; },
        seconds(90));
  }
};

TEST(BrokerIntakeTest, KafkaRecordsReachTheSink) {
  kafka::testutil::MockCluster cluster;
  cluster.CreateTopic("events", 2);
  ASSERT_TRUE(cluster.Produce("events", 0, R"({"msg":"first-record"})"));
  ASSERT_TRUE(cluster.Produce("events", 1, R"({"msg":"second-record"})",
                              std::string("k")));
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("kf", "kafka",
           R"({"brokers":")" + cluster.bootstraps() +
               R"(","topics":["events"],"group_id":"tarnlet",)"
               R"("offset":"earliest"})");
  EXPECT_TRUE(rig.SinkHas("first-record")) << rig.Bodies()
                                           << rig.service.log().Text();
  EXPECT_TRUE(rig.SinkHas("second-record"));
  EXPECT_TRUE(rig.SinkHas("kafka_topic")) << rig.Bodies();
}

TEST(BrokerIntakeTest, AmqpMessagesReachTheSink) {
  using ::quorvane::testing::RabbitServer;
  if (!RabbitServer::present()) GTEST_SKIP() << "rabbitmq-server is absent";
  RabbitServer& server = RabbitServer::Shared();
  ASSERT_TRUE(server.ready()) << server.Log();
  amqp::testutil::Admin admin(server.port());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE(admin.DeclareQueue("intake.events"));
  ASSERT_TRUE(admin.Publish("intake.events", R"({"msg":"queued-message"})"));
  Rig rig;
  ASSERT_TRUE(rig.Start()) << rig.service.log().Text();
  rig.Flow("mq", "amqp",
           R"({"url":"amqp://plume:plume@127.0.0.1:)" +
               std::to_string(server.port()) +
               R"(","queue":"intake.events"})");
  EXPECT_TRUE(rig.SinkHas("queued-message")) << rig.Bodies()
                                             << rig.service.log().Text();
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
