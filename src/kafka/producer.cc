/*
 * Sends batches of records and gathers the library's delivery reports into one result. Produce
 * gives each record a heap tag with its index and a share of the call's Batch; OnDelivery, run
 * inside the library's poll or flush on the calling thread, writes the result there and frees the
 * tag. Since the tags share ownership of the Batch, a call cut off by its context can return with
 * records in flight, and a later poll or the purge in Impl's destructor settles them.
 */
#include "src/kafka/producer.h"

#include <librdkafka/rdkafka.h>

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "src/base/clock.h"
#include "src/base/deadline.h"
#include "src/kafka/conf.h"

namespace quorvane::kafka {
namespace {

using std::chrono::milliseconds;

// How long one poll of the library may block, so a cancelled context is
// seen soon.
constexpr milliseconds kPollSlice{50};
// The grace that closing gives records still in flight.
constexpr milliseconds kCloseGrace{1000};

// The results of one Produce call. Records still in flight when a call
// ends (its context did) report later, into a batch only they still hold.
struct Batch {
  std::vector<std::optional<std::string>> errors;  // per record; "" ok
  size_t pending = 0;
};

struct RecordTag {
  std::shared_ptr<Batch> batch;
  size_t index;
};

// Runs once for each record the library accepted; the tag set in Produce comes back as _private.
// `pending` needs no lock, as reports are served only while the owner's thread polls or flushes.
void OnDelivery(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  auto* tag = static_cast<RecordTag*>(msg->_private);
  if (tag == nullptr) return;
  Batch& b = *tag->batch;
  b.errors[tag->index] =
      msg->err == RD_KAFKA_RESP_ERR_NO_ERROR
          ? std::string()
          : std::string("kafka: ") + rd_kafka_err2str(msg->err);
  --b.pending;
  delete tag;
}

struct ConfDeleter {
  void operator()(rd_kafka_conf_t* c) const { rd_kafka_conf_destroy(c); }
};

}  // namespace

std::vector<std::string> SeedBrokers(std::string_view brokers) {
  std::string squeezed;
  for (char c : brokers) {
    if (c != ' ') squeezed += c;
  }
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = squeezed.find(',', start);
    // Without a further comma, `comma - start` is a huge count that substr cuts at the string's
    // end. "a:1,,b:2" gives "a:1", "" and "b:2", so empty entries are kept.
    out.push_back(squeezed.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

struct Producer::Impl {
  ~Impl() {
    if (rk == nullptr) return;
    // Records still queued or in flight report as purged, so every tag is
    // freed; the wait is short and bounded.
    rd_kafka_purge(rk, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    rd_kafka_flush(rk, static_cast<int>(kCloseGrace.count()));
    rd_kafka_destroy(rk);
  }
  rd_kafka_t* rk = nullptr;
};

Producer::Producer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Producer::~Producer() = default;

base::Result<std::unique_ptr<Producer>> Producer::New(const Options& options) {
  std::unique_ptr<rd_kafka_conf_t, ConfDeleter> conf(rd_kafka_conf_new());
  char errstr[512];
  internal::Settings settings = {
      {"bootstrap.servers", internal::Join(options.brokers)},
      {"acks", "all"},
      {"message.timeout.ms", std::to_string(options.delivery_timeout.count())},
  };
  if (options.connect_timeout.count() > 0) {
    settings.push_back({"socket.connection.setup.timeout.ms",
                        std::to_string(options.connect_timeout.count())});
  }
  QV_RETURN_IF_ERROR(internal::AddSecurity(settings, options.tls,
                                           options.username, options.password,
                                           options.mechanism));
  QV_RETURN_IF_ERROR(internal::Apply(conf.get(), settings));
  // Has to be set before rd_kafka_new takes the configuration. Without it no report would reach
  // the Batch, and Produce would wait until its context ended.
  rd_kafka_conf_set_dr_msg_cb(conf.get(), OnDelivery);
  internal::RouteLogs(conf.get());
  auto impl = std::make_unique<Impl>();
  impl->rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf.get(), errstr, sizeof errstr);
  if (impl->rk == nullptr) {
    return base::Error::New(fmt::format("kafka: {}", errstr));
  }
  conf.release();  // the client owns it now
  return std::unique_ptr<Producer>(new Producer(std::move(impl)));
}

base::Error Producer::Ping(const base::Context& ctx,
                           std::chrono::milliseconds limit) {
  const milliseconds wait = base::TimeLeft(ctx, limit);
  // With no time left nothing is sent: the answer is the context's error if it has ended, else, as
  // for a `limit` of zero, deadline exceeded.
  if (wait.count() <= 0) {
    return ctx.Done() ? ctx.Err() : base::Error(base::ErrDeadlineExceeded);
  }
  const rd_kafka_metadata_t* md = nullptr;
  // The 0 and the null topic limit the request to topics this client already knows, so a fresh
  // client asks for little more than the brokers.
  const rd_kafka_resp_err_t err = rd_kafka_metadata(
      impl_->rk, 0, nullptr, &md, static_cast<int>(wait.count()));
  if (md != nullptr) rd_kafka_metadata_destroy(md);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    return base::Error::New(std::string("kafka: ") + rd_kafka_err2str(err));
  }
  return base::Error();
}

base::Error Producer::Produce(const base::Context& ctx,
                              std::span<const Record> records) {
  auto batch = std::make_shared<Batch>();
  batch->errors.resize(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (ctx.Done()) break;
    const Record& r = records[i];
    const std::string topic(r.topic);
    auto* tag = new RecordTag{batch, i};
    // The copy flag lets the caller's buffers go once the call returns, even with records in
    // flight. The time is cut to milliseconds: 1700000000123456789 becomes 1700000000123.
    rd_kafka_resp_err_t err = rd_kafka_producev(
        impl_->rk, RD_KAFKA_V_TOPIC(topic.c_str()),
        RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
        RD_KAFKA_V_VALUE(const_cast<char*>(r.value.data()), r.value.size()),
        RD_KAFKA_V_TIMESTAMP(r.time_ns / 1000000), RD_KAFKA_V_OPAQUE(tag),
        RD_KAFKA_V_END);
    // A refused record gets no report, so its tag is freed here and `pending` is not raised; the
    // records after it are still sent.
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      delete tag;
      batch->errors[i] = std::string("kafka: ") + rd_kafka_err2str(err);
      continue;
    }
    ++batch->pending;
  }
  while (batch->pending > 0 && !ctx.Done()) {
    rd_kafka_poll(impl_->rk,
                  static_cast<int>(base::TimeLeft(ctx, kPollSlice).count()));
  }
  // In list order: a record without a result is one the context cut off.
  for (const std::optional<std::string>& e : batch->errors) {
    // With record 0 delivered, 1 unreported and 2 failed, the context's error is returned, because
    // 1 comes before 2.
    if (!e) return ctx.Err();
    if (!e->empty()) return base::Error::New(*e);
  }
  return base::Error();
}

std::string Producer::Setting(const char* name) const {
  const rd_kafka_conf_t* conf = rd_kafka_conf(impl_->rk);
  char value[1024];
  size_t size = sizeof value;
  if (rd_kafka_conf_get(conf, name, value, &size) != RD_KAFKA_CONF_OK) {
    return "";
  }
  return std::string(value);
}

}  // namespace quorvane::kafka
