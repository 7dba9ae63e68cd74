#pragma once

// The Kafka C library's in-process mock cluster for tests: brokers on
// loopback ports, topics made on demand, records read back, produce
// requests failed on purpose.
//
// Thread-safety: owned by one test thread; the cluster serves from the
// library's own threads.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct rd_kafka_s;
struct rd_kafka_mock_cluster_s;

namespace quorvane::kafka::testutil {

class MockCluster {
 public:
  explicit MockCluster(int brokers = 1);
  ~MockCluster();
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;

  // "127.0.0.1:<port>,..." one entry per broker.
  std::string bootstraps() const;
  void CreateTopic(const std::string& topic, int partitions);
  // Fails the next `n` produce requests with an error no retry mends.
  void FailProduce(int n);

  // Produces one record to `partition` and waits until it is written;
  // false when it was not within 30 s.
  bool Produce(const std::string& topic, int partition,
               const std::string& value,
               const std::optional<std::string>& key = std::nullopt,
               const std::vector<std::pair<std::string, std::string>>&
                   headers = {});

  struct Message {
    std::string value;
    int64_t timestamp_ms = 0;
    bool keyed = false;
  };
  // Every record of the topic's partitions 0 .. partitions-1, partition by
  // partition, once `count` have arrived or 30 s have passed.
  std::vector<Message> Read(const std::string& topic, int partitions,
                            size_t count);

 private:
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_s* producer_ = nullptr;  // made by the first Produce
  rd_kafka_mock_cluster_s* cluster_ = nullptr;
};

}  // namespace quorvane::kafka::testutil
