/*
 * Runs a Kafka cluster inside the test process and lets tests write, read and refuse records
 * without going through the code under test. One client, rk_, carries the mock brokers; the lazily
 * made producer_ and the consumer that each Read creates connect to them through bootstraps() like
 * ordinary clients. A client or cluster that cannot be made aborts the process, while Produce
 * returns false and Read a short list for the test to check.
 */
#include "src/kafka/testutil/mock_cluster.h"

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdlib>

namespace quorvane::kafka::testutil {
namespace {

// The API key of the Produce request.
constexpr int16_t kProduceApiKey = 0;

// `bootstraps` is null for the client that only carries the mock brokers. On success rd_kafka_new
// takes over `conf`, so it is not freed here.
rd_kafka_t* NewClient(rd_kafka_type_t type, const char* bootstraps) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  char errstr[512];
  if (bootstraps != nullptr &&
      rd_kafka_conf_set(conf, "bootstrap.servers", bootstraps, errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK) {
    std::abort();
  }
  rd_kafka_conf_set(conf, "log_level", "0", errstr, sizeof errstr);
  rd_kafka_t* rk = rd_kafka_new(type, conf, errstr, sizeof errstr);
  if (rk == nullptr) std::abort();
  return rk;
}

}  // namespace

MockCluster::MockCluster(int brokers) {
  rk_ = NewClient(RD_KAFKA_PRODUCER, nullptr);
  cluster_ = rd_kafka_mock_cluster_new(rk_, brokers);
  if (cluster_ == nullptr) std::abort();
}

// The producer talks to the mock brokers and these live inside rk_, so rk_ has to go last.
MockCluster::~MockCluster() {
  if (producer_ != nullptr) rd_kafka_destroy(producer_);
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(rk_);
}

std::string MockCluster::bootstraps() const {
  return rd_kafka_mock_cluster_bootstraps(cluster_);
}

// The final 1 is the replication factor, which even a cluster of one broker can satisfy.
void MockCluster::CreateTopic(const std::string& topic, int partitions) {
  rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
}

// Each push is spent on one Produce request, not one record: several records sent in one request
// use up a single error.
void MockCluster::FailProduce(int n) {
  for (int i = 0; i < n; ++i) {
    rd_kafka_mock_push_request_errors(
        cluster_, kProduceApiKey, 1,
        RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  }
}

bool MockCluster::Produce(
    const std::string& topic, int partition, const std::string& value,
    const std::optional<std::string>& key,
    const std::vector<std::pair<std::string, std::string>>& headers) {
  if (producer_ == nullptr) {
    producer_ = NewClient(RD_KAFKA_PRODUCER, bootstraps().c_str());
  }
  rd_kafka_headers_t* hdrs = rd_kafka_headers_new(headers.size());
  for (const auto& [name, v] : headers) {
    rd_kafka_header_add(hdrs, name.data(), static_cast<ssize_t>(name.size()),
                        v.data(), static_cast<ssize_t>(v.size()));
  }
  // An absent key becomes a null pointer and a record without a key; an empty string still has a
  // non-null pointer and stays an empty key.
  const char* key_data = key ? key->data() : nullptr;
  const size_t key_size = key ? key->size() : 0;
  const rd_kafka_resp_err_t err = rd_kafka_producev(
      producer_, RD_KAFKA_V_TOPIC(topic.c_str()),
      RD_KAFKA_V_PARTITION(partition),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
      RD_KAFKA_V_KEY(key_data, key_size),
      RD_KAFKA_V_HEADERS(hdrs), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(hdrs);  // kept by the record only on success
    return false;
  }
  return rd_kafka_flush(producer_, 30000) == RD_KAFKA_RESP_ERR_NO_ERROR;
}

std::vector<MockCluster::Message> MockCluster::Read(const std::string& topic,
                                                    int partitions,
                                                    size_t count) {
  rd_kafka_t* consumer = NewClient(RD_KAFKA_CONSUMER, bootstraps().c_str());
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(consumer, topic.c_str(), nullptr);
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_consume_start(rkt, p, RD_KAFKA_OFFSET_BEGINNING);
  }
  std::vector<Message> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::vector<Message>> by_partition(partitions);
  size_t seen = 0;
  // `count` is checked once per round over the partitions, so with 2 partitions and 9 of 10 seen,
  // the last round can bring the total to 11. After 30 s the loop settles for what has arrived.
  while (seen < count && std::chrono::steady_clock::now() < end) {
    for (int p = 0; p < partitions; ++p) {
      rd_kafka_message_t* m = rd_kafka_consume(rkt, p, 50);
      if (m == nullptr) continue;
      if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        rd_kafka_timestamp_type_t type;
        by_partition[p].push_back(
            {std::string(static_cast<const char*>(m->payload), m->len),
             rd_kafka_message_timestamp(m, &type), m->key != nullptr});
        ++seen;
      }
      rd_kafka_message_destroy(m);
    }
  }
  // Joins the messages by partition, so their order holds within a partition but says nothing
  // across partitions.
  for (int p = 0; p < partitions; ++p) {
    rd_kafka_consume_stop(rkt, p);
    out.insert(out.end(), by_partition[p].begin(), by_partition[p].end());
  }
  // The topic handle was made from the consumer and is released before it.
  rd_kafka_topic_destroy(rkt);
  rd_kafka_destroy(consumer);
  return out;
}

}  // namespace quorvane::kafka::testutil
