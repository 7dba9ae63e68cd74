// The kafka consumer against the Kafka library's in-process mock cluster:
// where a new group starts, the tags of a record, and a refused batch that
// leaves its offset uncommitted so the group reads it again. The mock
// holds a returning group back for the session time-out of the member
// that left, so the restart test takes most of a minute.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/context.h"
#include "src/kafka/testutil/mock_cluster.h"
#include "src/source/consumer_test_util.h"

namespace quorvane::source {
namespace {

using kafka::testutil::MockCluster;

std::string Config(const MockCluster& cluster, const std::string& extra) {
  return R"({"brokers":")" + cluster.bootstraps() +
         R"(","topics":["t"],"group_id":"g")" + extra + "}";
}

TEST(KafkaSourceTest, EarliestReadsEveryRecordWithItsTags) {
  MockCluster cluster;
  cluster.CreateTopic("t", 2);
  ASSERT_TRUE(cluster.Produce("t", 1, "keyed", std::string("k1"),
                              {{"trace", "1"}, {"span", "s"}, {"trace", "2"}}));
  ASSERT_TRUE(cluster.Produce("t", 0, "plain"));
  Sink sink;
  Adapter a = sink.Make("kafka", Config(cluster, R"(,"offset":"earliest")"));
  Running run(a);
  ASSERT_TRUE(sink.WaitFor(2));
  EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
  for (const model::Batch& b : sink.Batches()) {
    EXPECT_EQ(b.format, "json");
    EXPECT_EQ(b.tags.at("kafka_topic"), "t");
    EXPECT_EQ(b.tags.at("kafka_offset"), "0");
    if (b.data == "keyed") {
      EXPECT_EQ(b.tags.at("kafka_partition"), "1");
      EXPECT_EQ(b.tags.at("kafka_key"), "k1");
      EXPECT_EQ(b.tags.at("kafka_header_trace"), "2");
      EXPECT_EQ(b.tags.at("kafka_header_span"), "s");
    } else {
      EXPECT_EQ(b.data, "plain");
      EXPECT_EQ(b.tags.at("kafka_partition"), "0");
      EXPECT_EQ(b.tags.at("kafka_key"), "");
      EXPECT_EQ(b.tags.size(), 4u);
    }
  }
}

TEST(KafkaSourceTest, LatestSkipsWhatCameBeforeTheGroupJoined) {
  MockCluster cluster;
  cluster.CreateTopic("t", 1);
  ASSERT_TRUE(cluster.Produce("t", 0, "old"));
  Sink sink;
  Adapter a = sink.Make("kafka", Config(cluster, ""));
  Running run(a);
  // The join takes a while; records produced until one arrives prove it.
  int sent = 0;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        if (!sink.Batches().empty()) return true;
        cluster.Produce("t", 0, "new" + std::to_string(sent++));
        return false;
      },
      std::chrono::seconds(60)));
  EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
  for (const std::string& d : sink.Data()) EXPECT_NE(d, "old");
}

TEST(KafkaSourceTest, RefusedRecordIsReadAgainAfterRestart) {
  MockCluster cluster;
  cluster.CreateTopic("t", 1);
  for (const char* v : {"a", "b", "c"}) ASSERT_TRUE(cluster.Produce("t", 0, v));
  Sink sink;
  sink.Refuse([](const model::Batch& b) { return b.data == "b"; });
  Adapter a = sink.Make("kafka", Config(cluster, R"(,"offset":"earliest")"));
  {
    Running run(a);
    ASSERT_TRUE(run.WaitDone());
    EXPECT_TRUE(base::Is(run.Stop(), ErrTestRefused));
  }
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"a"}));
  // The group resumes after "a", the last committed record.
  sink.Refuse(nullptr);
  Running again(a);
  ASSERT_TRUE(sink.WaitFor(3));
  EXPECT_TRUE(base::Is(again.Stop(), base::ErrCanceled));
  EXPECT_EQ(sink.Data(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(KafkaSourceTest, StopsPromptlyWhileRecordsKeepComing) {
  MockCluster cluster;
  cluster.CreateTopic("t", 1);
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(cluster.Produce("t", 0, "r" + std::to_string(i)));
  }
  Sink sink;
  Adapter a = sink.Make("kafka", Config(cluster, R"(,"offset":"earliest")"));
  Running run(a);
  ASSERT_TRUE(sink.WaitFor(1));
  // The poll, the emit or the commit under way sees the end; the client
  // and its threads are gone when Run returns.
  EXPECT_TRUE(base::Is(run.Stop(), base::ErrCanceled));
}

TEST(KafkaSourceTest, SaslMechanismIsExactLowerCase) {
  // Refused before any connection: the brokers are never dialled.
  Sink sink;
  Adapter a = sink.Make(
      "kafka",
      R"({"brokers":"127.0.0.1:1","topics":"t","group_id":"g",)"
      R"("username":"u","password":"p","sasl":"SCRAM-SHA-256"})");
  EXPECT_EQ(a.Run(base::Context()).message(), "不支持的 Kafka SASL");
}

}  // namespace
}  // namespace quorvane::source
