// The Kafka kind against the Kafka library's mock cluster on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/kinds/broker_test_util.h"
#include "src/destination/sender.h"
#include "src/kafka/testutil/mock_cluster.h"

namespace quorvane::destination {
namespace {

using quorvane::kafka::testutil::MockCluster;

// Splices extra in just before the closing brace, so it must start with a comma. A refused
// destination is recorded as a test failure and gives null, which each caller asserts on.
std::shared_ptr<Sender> NewSender(const std::string& brokers,
                                  const std::string& extra = "") {
  model::Destination d;
  d.id = "k1";
  d.name = "kafka";
  d.type = "kafka";
  d.config = std::move(base::json::Parse(R"({"brokers":")" + brokers +
                                         R"(","topic":"events",)"
                                         R"("encoding":"text")" +
                                         extra + "}"))
                 .value();
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

TEST(KafkaKindTest, BothSeedsOneRecordPerPointWithItsTime) {
  MockCluster cluster(2);
  cluster.CreateTopic("events", 1);
  // "host:port, host:port": the space goes, both entries seed.
  std::string brokers = cluster.bootstraps();
  // Guards the replace below, which would throw if find came back with npos.
  ASSERT_NE(brokers.find(','), std::string::npos);
  brokers.replace(brokers.find(','), 1, ", ");
  auto sender = NewSender(brokers);
  ASSERT_NE(sender, nullptr);
  for (int round = 0; round < 2; ++round) {
    SendResult r = sender->Send(
        base::Context(), "metric",
        CountingBody(3, 1700000000123456789, /*step=*/1000000));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
  }
  // Both rounds go to a single partition, so the six records have one order: 0, 1, 2, 0, 1, 2.
  std::vector<MockCluster::Message> got = cluster.Read("events", 1, 6);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].value, "{\"n\":" + std::to_string(i % 3) + "}\n");
    // Kafka keeps milliseconds: 1700000000123456789 ns becomes 1700000000123, and the step of
    // 1000000 ns adds one per point. The second round repeats the first one's times, hence i % 3.
    EXPECT_EQ(got[i].timestamp_ms, 1700000000123 + int64_t(i % 3));
    EXPECT_FALSE(got[i].keyed);
  }
}

TEST(KafkaKindTest, EmptyBranchSucceedsAndRefusalsAreRetried) {
  MockCluster cluster;
  cluster.CreateTopic("events", 1);
  auto sender = NewSender(cluster.bootstraps());
  ASSERT_NE(sender, nullptr);
  // Both sends succeed before the fault is set, so the failure below comes from producing and not
  // from connecting.
  for (int n : {0, 1}) {
    EXPECT_TRUE(sender->Send(base::Context(), "metric", CountingBody(n))
                    .error.ok());
  }

  cluster.FailProduce(1);
  SendResult r = sender->Send(base::Context(), "metric", CountingBody(2));
  EXPECT_EQ(r.error.message(),
            "Kafka 投递失败，请检查目标连接、凭证与协议配置");
  // Null here means the error carries no permanent mark, which is what leaves it open to a retry.
  EXPECT_EQ(AsError(r.error), nullptr);
}

}  // namespace
}  // namespace quorvane::destination
