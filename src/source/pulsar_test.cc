// The `pulsar` kind against a fake broker on loopback that serves one
// topic of stored messages and keeps what the consumer acknowledges.

#include "src/source/kinds/pulsar.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/mutex.h"
#include "src/pulsar/frame.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"

namespace quorvane::source {
namespace {

using pulsar::Command;
using pulsar::CommandType;
using pulsar::Frame;

// One message of the topic. The entry number is what acknowledgements and redelivery requests
// refer to; an empty key stands for a message without one.
struct Stored {
  uint64_t entry;
  std::string payload;
  std::string key;
};

// Delivers every stored message not yet acknowledged to each subscriber,
// within the permits it grants, and again when it asks for a redelivery.
class FakeBroker {
 public:
  explicit FakeBroker(std::vector<Stored> topic) : topic_(std::move(topic)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back for url().
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started last: fd_ and port_ are set by now and the socket is listening, so a client can
    // connect as soon as the constructor returns.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FakeBroker() {
    // The join has to happen here. Members declared after thread_, such as mu_ and acked_, are
    // destroyed before it, so the join in jthread's own destructor would come too late. The socket
    // is closed only once Run no longer polls it.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  std::string url() const {
    return "pulsar://127.0.0.1:" + std::to_string(port_);
  }
  // Returns a copy made under the lock. It takes mu_ itself, so a caller must not already hold it.
  std::set<uint64_t> acked() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return acked_;
  }
  std::vector<uint64_t> redelivery_asks() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return redeliver_;
  }
  Command subscribe() const QV_EXCLUDES(mu_) {
    base::MutexLock l(&mu_);
    return subscribe_;
  }

 private:
  // Serves one connection at a time; a further client waits in the listen backlog until Serve
  // returns. The 20 ms poll bounds how long a stop request goes unnoticed.
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Serve(c, stop);
      close(c);
    }
  }

  static void Send(int c, const std::string& wire) {
    (void)!write(c, wire.data(), wire.size());
  }
  static void Reply(int c, const Command& command) {
    std::string wire;
    pulsar::AppendFrame(&wire, command);
    Send(c, wire);
  }
  void Deliver(int c, const Stored& m, uint64_t consumer) {
    std::string wire;
    pulsar::AppendPayloadFrame(&wire,
                               {.type = CommandType::kMessage,
                                .entry_id = m.entry,
                                .consumer_id = consumer},
                               {.producer_name = "p", .partition_key = m.key},
                               m.payload);
    Send(c, wire);
  }

  void Serve(int c, const std::stop_token& stop) {
    std::string buffer;
    uint32_t permits = 0;
    // Starts at 0 for each connection, so a consumer that connects again is offered everything it
    // has not acknowledged.
    size_t next = 0;  // of topic_, the next to deliver on this connection
    while (!stop.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(c, chunk, sizeof(chunk));
      // Both a closed connection and a read error end this client, and Run goes back to accepting.
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      // One read may bring several frames or part of one. Complete frames are handled in turn, and
      // the rest stays in buffer for the next read.
      for (;;) {
        Frame f;
        size_t used = 0;
        base::Error err;
        if (pulsar::ReadFrame(buffer, pulsar::kMaxFrame, &f, &used, &err) !=
            pulsar::Parse::kComplete) {
          break;
        }
        buffer.erase(0, used);
        const Command& in = f.command;
        switch (in.type) {
          case CommandType::kConnect:
            Reply(c, {.type = CommandType::kConnected, .protocol_version = 13});
            break;
          case CommandType::kLookup:
            // Points the client back at this same broker, so its subscription arrives here as
            // well.
            Reply(c, {.type = CommandType::kLookupResponse,
                      .request_id = in.request_id,
                      .broker_service_url = url(),
                      .lookup = pulsar::LookupType::kConnect});
            break;
          case CommandType::kSubscribe: {
            base::MutexLock l(&mu_);
            // Stored before the reply goes out, so a consumer that has seen the success is already
            // visible through subscribe().
            subscribe_ = in;
            Reply(c,
                  {.type = CommandType::kSuccess, .request_id = in.request_id});
            break;
          }
          case CommandType::kFlow:
            // Permits add up over several grants, and unused ones are kept. An acknowledged entry
            // is passed over without spending one. acked() locks mu_, which is why this case holds
            // no lock.
            permits += in.message_permits;
            for (; next < topic_.size() && permits > 0; ++next) {
              if (acked().count(topic_[next].entry) > 0) continue;
              Deliver(c, topic_[next], in.consumer_id);
              --permits;
            }
            break;
          case CommandType::kAck: {
            base::MutexLock l(&mu_);
            acked_.insert(in.entry_id);
            break;
          }
          case CommandType::kRedeliverUnacknowledgedMessages: {
            base::MutexLock l(&mu_);
            // The request is only recorded. The message itself comes again on the next connection,
            // where next is back at 0.
            redeliver_.push_back(in.entry_id);
            break;
          }
          case CommandType::kCloseConsumer:
            Reply(c,
                  {.type = CommandType::kSuccess, .request_id = in.request_id});
            break;
          default:
            break;
        }
      }
    }
  }

  const std::vector<Stored> topic_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
  mutable base::Mutex mu_;
  std::set<uint64_t> acked_ QV_GUARDED_BY(mu_);
  std::vector<uint64_t> redeliver_ QV_GUARDED_BY(mu_);
  Command subscribe_ QV_GUARDED_BY(mu_);
};

TEST(PulsarSourceTest,
     RefusedMessageIsRedeliveredAndNothingIsAckedBeforeItIsStored) {
  FakeBroker broker({{1, "m1", "k1"}, {2, "m2", ""}, {3, "m3", "k3"}});
  const std::string config =
      R"({"url":")" + broker.url() +
      R"(","topic":"t","subscription":"s","format":"text"})";
  base::Mutex mu;
  std::vector<model::Batch> stored;
  // The number of batches accepted before emit refuses: with 1, m1 is stored and m2 turned away.
  size_t refuse_from = 1;
  Adapter a;
  a.flow = TestFlow("pulsar", config);
  a.emit = [&](const base::Context&, model::Batch b) {
    base::MutexLock l(&mu);
    if (stored.size() >= refuse_from) return base::Error::New("持久队列已满");
    stored.push_back(std::move(b));
    return base::Error();
  };
  // The second message is refused: the run ends with that error, having
  // asked for it again and acknowledged only the first.
  EXPECT_EQ(kinds::PulsarRun(a, base::Context()).message(), "持久队列已满");
  EXPECT_EQ(broker.acked(), std::set<uint64_t>{1});
  // Only the refused entry is asked for again, not entry 3 behind it.
  EXPECT_EQ(broker.redelivery_asks(), std::vector<uint64_t>{2});
  const Command sub = broker.subscribe();
  EXPECT_EQ(sub.subscription, "s");
  EXPECT_EQ(sub.sub_type, pulsar::SubscriptionType::kShared);

  {
    base::MutexLock l(&mu);
    refuse_from = SIZE_MAX;
  }
  auto [ctx, cancel] = base::WithCancel(base::Context());
  base::Error second;
  // This run goes on until its context is cancelled, so it needs its own thread. second may be
  // read only after the join.
  std::thread run([&, ctx = ctx] { second = kinds::PulsarRun(a, ctx); });
  // An expectation and not an assertion: returning early on a timeout would destroy a joinable
  // thread and end the process.
  EXPECT_TRUE(testing::PollUntil([&] {
    return broker.acked() == std::set<uint64_t>{1, 2, 3};
  }));
  cancel();
  run.join();
  EXPECT_FALSE(second.ok());
  base::MutexLock l(&mu);
  // Three and not four: m1 was acknowledged in the first run and is not delivered twice.
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].data, "m1");
  EXPECT_EQ(stored[1].data, "m2");
  EXPECT_EQ(stored[1].format, "text");
  // at() throws for a missing tag, so the key tag must be there even for a message without a key.
  EXPECT_EQ(stored[1].tags.at("pulsar_key"), "");
  EXPECT_EQ(stored[1].tags.at("pulsar_topic"), "t");
  EXPECT_EQ(stored[2].tags.at("pulsar_key"), "k3");
}

}  // namespace
}  // namespace quorvane::source
