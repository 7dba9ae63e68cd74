/*
 * Runs one group consumer whose records come out through Poll and whose offsets go back only
 * through Commit. New turns the options into the library's settings, creates the client and
 * subscribes; from then on the calling thread drives it by polling. Commit answers arrive on a
 * queue of their own, so waiting for one in Commit neither swallows a record nor serves a
 * rebalance. Poll and Commit share only the client handle in Impl, whose destructor leaves the
 * group and then takes the queues and the client down in a fixed order.
 */
#include "src/kafka/consumer.h"

#include <librdkafka/rdkafka.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "src/base/deadline.h"
#include "src/kafka/conf.h"

namespace quorvane::kafka {
namespace {

using std::chrono::milliseconds;

// How long one wait on the library may block, so a cancelled context is
// seen soon.
constexpr milliseconds kPollSlice{50};
// How long leaving the group may take when the consumer is closed.
constexpr milliseconds kCloseWait{5000};
// The most one fetch request asks for.
constexpr int kFetchMaxBytes = 8 << 20;

// Frees the configuration on the early returns of New. Once the library has taken it over, the
// pointer must be released, or it would be freed twice.
struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const {
    rd_kafka_topic_partition_list_destroy(l);
  }
};
using PartitionList =
    std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter>;

base::Error KafkaError(rd_kafka_resp_err_t err) {
  return base::Error::New(std::string("kafka: ") + rd_kafka_err2str(err));
}

// Copies everything out of `m`, whose key, payload and headers die with the message that Poll
// destroys right after. A null key leaves has_key false while an empty one sets it; a null and an
// empty payload both give an empty value.
ConsumedRecord RecordOf(const rd_kafka_message_t* m) {
  ConsumedRecord r;
  r.topic = rd_kafka_topic_name(m->rkt);
  r.partition = m->partition;
  r.offset = m->offset;
  if (m->key != nullptr) {
    r.has_key = true;
    r.key.assign(static_cast<const char*>(m->key), m->key_len);
  }
  if (m->payload != nullptr) {
    r.value.assign(static_cast<const char*>(m->payload), m->len);
  }
  rd_kafka_headers_t* headers = nullptr;
  // This fails for a record without headers, which leaves the list empty. The headers stay the
  // message's own, so they are not destroyed here.
  if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const char* name = nullptr;
    const void* value = nullptr;
    size_t size = 0;
    for (size_t i = 0; rd_kafka_header_get_all(headers, i, &name, &value,
                                               &size) ==
                       RD_KAFKA_RESP_ERR_NO_ERROR;
         ++i) {
      r.headers.emplace_back(
          name, value == nullptr
                    ? std::string()
                    : std::string(static_cast<const char*>(value), size));
    }
  }
  return r;
}

}  // namespace

struct Consumer::Impl {
  ~Impl() {
    // New drops an Impl without a client when rd_kafka_new fails; there is no group to leave then.
    if (rk == nullptr) return;
    // Leave the group so that the partitions move on at once; a broker
    // that does not answer is given up on after the close wait.
    rd_kafka_queue_t* closing = rd_kafka_queue_new(rk);
    // The close runs in the background and sends its rebalance events to `closing`, so this thread
    // can serve them under a time limit instead of blocking until the group answers.
    if (rd_kafka_error_t* err = rd_kafka_consumer_close_queue(rk, closing);
        err != nullptr) {
      rd_kafka_error_destroy(err);
    } else {
      const auto end = std::chrono::steady_clock::now() + kCloseWait;
      while (!rd_kafka_consumer_closed(rk) &&
             std::chrono::steady_clock::now() < end) {
        rd_kafka_event_t* ev = rd_kafka_queue_poll(
            closing, static_cast<int>(kPollSlice.count()));
        if (ev == nullptr) continue;
        // The close waits for the partitions to be given up.
        if (rd_kafka_event_type(ev) == RD_KAFKA_EVENT_REBALANCE) {
          rd_kafka_assign(rk, nullptr);
        }
        rd_kafka_event_destroy(ev);
      }
    }
    // Both queues are released before the client they were made from. The flag below keeps the
    // destroy from closing the consumer again, which would bring back a wait without our limit.
    rd_kafka_queue_destroy(closing);
    if (commits != nullptr) rd_kafka_queue_destroy(commits);
    // Joins the library's threads.
    rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  }
  rd_kafka_t* rk = nullptr;
  rd_kafka_queue_t* commits = nullptr;  // the answers of Commit
  // The number of the last commit sent. The first is 1, so an event without an opaque value, which
  // reads as 0, never matches.
  uint64_t commit_seq = 0;
  int max_records = 100;
};

Consumer::Consumer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Consumer::~Consumer() = default;

base::Result<std::unique_ptr<Consumer>> Consumer::New(
    const ConsumerOptions& options) {
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  internal::Settings settings = {
      {"bootstrap.servers", internal::Join(options.brokers)},
      {"group.id", options.group},
      {"enable.auto.commit", "false"},
      {"enable.auto.offset.store", "false"},
      {"auto.offset.reset", options.from_earliest ? "earliest" : "latest"},
      {"fetch.max.bytes", std::to_string(kFetchMaxBytes)},
  };
  QV_RETURN_IF_ERROR(internal::AddSecurity(settings, options.tls,
                                           options.username, options.password,
                                           options.mechanism));
  QV_RETURN_IF_ERROR(internal::Apply(conf.get(), settings));
  internal::RouteLogs(conf.get());
  char errstr[512];
  auto impl = std::make_unique<Impl>();
  impl->max_records = options.max_records;
  impl->rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf.get(), errstr, sizeof errstr);
  // On failure the library has not taken the configuration, so `conf` still owns it and frees it
  // on return.
  if (impl->rk == nullptr) {
    return base::Error::New(fmt::format("kafka: {}", errstr));
  }
  conf.release();  // the client owns it now
  // Rebalances and the client's events are served by the consumer's poll.
  rd_kafka_poll_set_consumer(impl->rk);
  impl->commits = rd_kafka_queue_new(impl->rk);
  PartitionList topics(rd_kafka_topic_partition_list_new(
      static_cast<int>(options.topics.size())));
  // A subscription names topics only and the group hands out the partitions, hence the unassigned
  // marker.
  for (const std::string& t : options.topics) {
    rd_kafka_topic_partition_list_add(topics.get(), t.c_str(),
                                      RD_KAFKA_PARTITION_UA);
  }
  // On failure `impl` goes out of scope, and its destructor closes the client created above.
  if (rd_kafka_resp_err_t err = rd_kafka_subscribe(impl->rk, topics.get());
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaError(err);
  }
  return std::unique_ptr<Consumer>(new Consumer(std::move(impl)));
}

base::Result<std::vector<ConsumedRecord>> Consumer::Poll(
    const base::Context& ctx) {
  std::vector<ConsumedRecord> out;
  // A record carrying an error fails the poll; errors of the client
  // itself (a broker connection lost) are retried by the library.
  auto take = [&](rd_kafka_message_t* m) -> base::Error {
    base::Error err;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.push_back(RecordOf(m));
    } else if (m->rkt != nullptr || m->err == RD_KAFKA_RESP_ERR__FATAL) {
      err = base::Error::New(std::string("kafka: ") +
                             rd_kafka_message_errstr(m));
    }
    // The message is ours on each path and is freed only here, after the record or the error text
    // has been copied out of it.
    rd_kafka_message_destroy(m);
    return err;
  };
  while (out.empty()) {
    if (ctx.Done()) return ctx.Err();
    rd_kafka_message_t* m = rd_kafka_consumer_poll(
        impl_->rk, static_cast<int>(base::TimeLeft(ctx, kPollSlice).count()));
    if (m != nullptr) QV_RETURN_IF_ERROR(take(m));
  }
  // Takes what is ready without waiting: with 30 records ready and a limit of 100, the 31st poll
  // returns null and 30 are handed out. The loop above has already taken one, so a limit below 1
  // still yields one record.
  while (static_cast<int>(out.size()) < impl_->max_records) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(impl_->rk, 0);
    if (m == nullptr) break;
    QV_RETURN_IF_ERROR(take(m));
  }
  return out;
}

base::Error Consumer::Commit(const base::Context& ctx,
                             const ConsumedRecord& record) {
  if (ctx.Done()) return ctx.Err();
  PartitionList offsets(rd_kafka_topic_partition_list_new(1));
  // A committed offset is the next one to read: for the record at 41 this commits 42, which also
  // covers the earlier records of that partition.
  rd_kafka_topic_partition_list_add(offsets.get(), record.topic.c_str(),
                                    record.partition)
      ->offset = record.offset + 1;
  // Answers are matched by number: one left over from a commit whose wait
  // the context cut off is passed over.
  const uint64_t seq = ++impl_->commit_seq;
  if (rd_kafka_resp_err_t err = rd_kafka_commit_queue(
          impl_->rk, offsets.get(), impl_->commits, nullptr,
          reinterpret_cast<void*>(static_cast<uintptr_t>(seq)));
      err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return KafkaError(err);
  }
  while (!ctx.Done()) {
    rd_kafka_event_t* ev = rd_kafka_queue_poll(
        impl_->commits,
        static_cast<int>(base::TimeLeft(ctx, kPollSlice).count()));
    if (ev == nullptr) continue;
    const bool ours =
        rd_kafka_event_type(ev) == RD_KAFKA_EVENT_OFFSET_COMMIT &&
        reinterpret_cast<uintptr_t>(rd_kafka_event_opaque(ev)) == seq;
    base::Error err;
    if (ours) {
      // The commit can fail as a whole or for its partition alone. The list sent had one entry, so
      // element 0 is the record's partition.
      if (rd_kafka_resp_err_t e = rd_kafka_event_error(ev);
          e != RD_KAFKA_RESP_ERR_NO_ERROR) {
        err = KafkaError(e);
      } else if (const rd_kafka_topic_partition_list_t* done =
                     rd_kafka_event_topic_partition_list(ev);
                 done != nullptr && done->cnt > 0 &&
                 done->elems[0].err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        err = KafkaError(done->elems[0].err);
      }
    }
    rd_kafka_event_destroy(ev);
    if (ours) return err;
  }
  // The request has been sent by now and may still take effect; its late answer is skipped by
  // number in a later Commit.
  return ctx.Err();
}

std::string Consumer::Setting(const char* name) const {
  const rd_kafka_conf_t* conf = rd_kafka_conf(impl_->rk);
  char value[1024];
  size_t size = sizeof value;
  if (rd_kafka_conf_get(conf, name, value, &size) != RD_KAFKA_CONF_OK) {
    return "";
  }
  return std::string(value);
}

}  // namespace quorvane::kafka
