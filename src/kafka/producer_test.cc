// The Kafka producer against the library's mock cluster on loopback.

#include "src/kafka/producer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "src/kafka/testutil/mock_cluster.h"

namespace quorvane::kafka {
namespace {

using std::chrono::seconds;
using testutil::MockCluster;

// Pins that spaces go before the split, so " a :1 ,b:2 " yields the same brokers as "a:1, b:2",
// and that an empty entry survives.
TEST(KafkaSeedBrokersTest, SpacesGoAndCommasSplit) {
  struct Case {
    const char* label;
    const char* in;
    std::vector<std::string> out;
  } cases[] = {
      {"comma and space", "a:1, b:2", {"a:1", "b:2"}},
      {"spaces anywhere", " a :1 ,b:2 ", {"a:1", "b:2"}},
      {"one", "a:1", {"a:1"}},
      {"empty entry kept", "a:1,,b:2", {"a:1", "", "b:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(SeedBrokers(c.in), c.out);
  }
}

// Reads settings back from built clients. No broker has to answer, since a client connects in the
// background. The last case shows that a mechanism has no effect without a user name.
TEST(KafkaProducerTest, SettingsOfTheClient) {
  transport::TlsSettings tls;
  struct Case {
    const char* label;
    Options options;
    const char* protocol;
    const char* mechanism;  // "" : not asked for
  } cases[] = {
      {"plain", {}, "plaintext", ""},
      {"tls", {.tls = &tls}, "ssl", ""},
      {"sasl plain", {.username = "u", .password = "p"}, "sasl_plaintext",
       "PLAIN"},
      {"scram-sha-512 over tls",
       {.tls = &tls,
        .username = "u",
        .password = "p",
        .mechanism = SaslMechanism::kScramSha512},
       "sasl_ssl", "SCRAM-SHA-512"},
      {"mechanism without a user",
       {.mechanism = SaslMechanism::kScramSha256}, "plaintext", ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.options.brokers = SeedBrokers("127.0.0.1:1, 127.0.0.1:2");
    auto p = Producer::New(c.options);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->Setting("bootstrap.servers"), "127.0.0.1:1,127.0.0.1:2");
    EXPECT_EQ((*p)->Setting("acks"), "-1");  // all in-sync replicas
    EXPECT_EQ((*p)->Setting("message.timeout.ms"), "20000");
    EXPECT_EQ((*p)->Setting("security.protocol"), c.protocol);
    // Cases without SASL skip this check, as the library holds a default mechanism of its own
    // there.
    if (c.mechanism[0] != '\0') {
      EXPECT_EQ((*p)->Setting("sasl.mechanisms"), c.mechanism);
    }
    if (c.options.tls != nullptr) {
      EXPECT_EQ((*p)->Setting("ssl.endpoint.identification.algorithm"),
                "https");
    }
  }
}

// The records may land on either of the two partitions, so the checks below do not depend on which
// one the partitioner picks.
TEST(KafkaProducerTest, ProducesEveryRecordWithItsTime) {
  MockCluster cluster(2);
  cluster.CreateTopic("events", 2);
  auto p = Producer::New({.brokers = SeedBrokers(cluster.bootstraps())});
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::vector<std::string> values;
  std::vector<Record> records;
  for (int i = 0; i < 10; ++i) values.push_back("m" + std::to_string(i));
  for (int i = 0; i < 10; ++i) {
    // Each record is 1000000 ns, one millisecond, later than the one before, and the trailing
    // 456789 ns must be cut off: "m3" is expected at 1700000000126.
    records.push_back({"events", values[i], 1700000000123456789 + i * 1000000});
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  base::Error err = (*p)->Produce(ctx, records);
  ASSERT_TRUE(err.ok()) << err.message();
  std::vector<MockCluster::Message> got = cluster.Read("events", 2, 10);
  ASSERT_EQ(got.size(), 10u);
  std::vector<std::string> seen;
  for (const MockCluster::Message& m : got) {
    seen.push_back(m.value);
    EXPECT_FALSE(m.keyed);
    EXPECT_EQ(m.timestamp_ms, 1700000000123 + (m.value[1] - '0'));
  }
  // Read returns the messages partition by partition, so the order of production is lost. Sorting
  // restores the order of `values` only while the numbers have one digit; "m10" would sort before
  // "m2".
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, values);
}

TEST(KafkaProducerTest, FailedRecordsAndDeadlines) {
  MockCluster cluster;
  cluster.CreateTopic("events", 1);
  auto p = Producer::New({.brokers = {cluster.bootstraps()}});
  ASSERT_TRUE(p.ok()) << p.error().message();
  const Record one[] = {{"events", "x", 0}};
  auto [ctx, cancel] = base::WithTimeout(base::Context(), seconds(30));
  ASSERT_TRUE((*p)->Produce(ctx, one).ok());  // connected and known

  // Queued only after the first produce has succeeded, so that one does not use the error up. The
  // library does not retry this refusal, so it becomes the record's result.
  cluster.FailProduce(1);
  base::Error err = (*p)->Produce(ctx, one);
  EXPECT_EQ(err.message(),
            "kafka: Broker: Topic authorization failed");

  // Nothing listens: the records wait for a broker until the deadline.
  auto nobody = Producer::New({.brokers = {"127.0.0.1:1"}});
  ASSERT_TRUE(nobody.ok());
  auto [short_ctx, cancel_short] =
      base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  // The record enters the local queue but gets no report, so after 300 ms Produce finds it without
  // a result and returns the context's error.
  err = (*nobody)->Produce(short_ctx, one);
  EXPECT_TRUE(base::Is(err, base::ErrDeadlineExceeded)) << err.message();
  // Far below the 20 s delivery time-out, with room for a slow host.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace quorvane::kafka
