// The Pulsar kind against a fake broker on loopback that reads every frame
// our producer writes (checksums included), keeps it for the test and
// answers as a broker would: no Pulsar server is packaged to test against.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/mutex.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/pulsar/frame.h"
#include "src/pulsar/producer.h"
#include "src/testing/poll.h"

namespace quorvane::destination {
namespace {

using pulsar::Command;
using pulsar::CommandType;
using pulsar::Frame;

// How the fake answers.
struct Script {
  // Set: LOOKUP is answered with a redirect there (authoritative).
  std::string redirect_to{};
  // Set: PRODUCER is refused with this text.
  std::string refuse_producer{};
  // SEND of this sequence is refused ("quota exceeded"); -1: none.
  int64_t fail_sequence = -1;
  // A PING goes out before the first receipt.
  bool ping = false;
};

// Listens on a loopback port and answers from one background thread, one connection at a time.
// Each frame is recorded before it is answered, so once a client has its reply the test can
// already find the request in frames(). A frame the client does not wait on may arrive later and
// has to be polled for.
class FakeBroker {
 public:
  explicit FakeBroker(Script script) : script_(std::move(script)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The port was left at zero for the kernel to choose; getsockname reads back which one it was,
    // and url() needs it.
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    listen(fd_, 8);
    // Started last, when the socket is listening and fd_ and port_ are set, since the thread reads
    // both without a lock.
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~FakeBroker() {
    // The thread has to be gone before the socket is closed, or it could poll a descriptor number
    // already reused for something else. It sees the stop request within one 20 ms poll when idle.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }

  std::string url() const {
    return "pulsar://127.0.0.1:" + std::to_string(port_);
  }
  // Every frame read, in order, across connections.
  std::vector<Frame> frames() const QV_EXCLUDES(mu_) {
    // Returns a copy made under the lock, so a test can walk it while the thread keeps appending.
    base::MutexLock lock(&mu_);
    return frames_;
  }
  // Frames the fake could not read (text of the reader's error).
  std::vector<std::string> faults() const QV_EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    return faults_;
  }
  std::vector<CommandType> types() const {
    std::vector<CommandType> out;
    // The lock is taken inside frames(), so this must not be called with mu_ held.
    for (const Frame& f : frames()) out.push_back(f.command.type);
    return out;
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at the stop token even when nobody connects.
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Runs to the end of this connection before the next accept. A second client waits in the
      // listen backlog until then.
      Serve(c, stop);
      close(c);
    }
  }

  void Reply(int c, const Command& command) {
    std::string wire;
    pulsar::AppendFrame(&wire, command);
    (void)!write(c, wire.data(), wire.size());
  }

  // One connection, until the client closes it.
  void Serve(int c, const std::stop_token& stop) {
    // Carries bytes over between reads, because a frame can be split across two reads and one read
    // can hold several frames.
    std::string buffer;
    bool pinged = false;
    while (!stop.stop_requested()) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char chunk[65536];
      const ssize_t n = read(c, chunk, sizeof(chunk));
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      // Takes out every complete frame, then goes back to reading once the rest is incomplete.
      for (;;) {
        Frame f;
        size_t used = 0;
        base::Error err;
        const pulsar::Parse r =
            pulsar::ReadFrame(buffer, pulsar::kMaxFrame, &f, &used, &err);
        if (r == pulsar::Parse::kIncomplete) break;
        // After an unreadable frame the start of the next one is unknown, so the fault is noted
        // and the connection dropped.
        if (r == pulsar::Parse::kInvalid) {
          base::MutexLock lock(&mu_);
          faults_.push_back(err.message());
          return;
        }
        buffer.erase(0, used);
        {
          // Recorded ahead of the reply below. The lock ends with this block and is not held while
          // writing to the socket.
          base::MutexLock lock(&mu_);
          frames_.push_back(f);
        }
        const Command& in = f.command;
        switch (in.type) {
          case CommandType::kConnect:
            Reply(c, {.type = CommandType::kConnected,
                      .protocol_version = in.protocol_version,
                      .server_version = "fake"});
            break;
          case CommandType::kLookup:
            // Redirects a lookup just once: the client repeats it elsewhere marked authoritative,
            // and such a lookup gets a final answer. Without this condition a redirect back to the
            // same broker would go round forever.
            if (!script_.redirect_to.empty() && !in.authoritative) {
              Reply(c, {.type = CommandType::kLookupResponse,
                        .request_id = in.request_id,
                        .authoritative = true,
                        .broker_service_url = script_.redirect_to,
                        .lookup = pulsar::LookupType::kRedirect});
            } else {
              Reply(c, {.type = CommandType::kLookupResponse,
                        .request_id = in.request_id,
                        .authoritative = true,
                        .broker_service_url = url(),
                        .lookup = pulsar::LookupType::kConnect});
            }
            break;
          case CommandType::kProducer:
            if (!script_.refuse_producer.empty()) {
              Reply(c, {.type = CommandType::kError,
                        .request_id = in.request_id,
                        .error = 1,
                        .message = script_.refuse_producer});
            } else {
              // Reports 9 as the last stored sequence, so a client that continues properly gives
              // its first message number 10.
              Reply(c, {.type = CommandType::kProducerSuccess,
                        .request_id = in.request_id,
                        .producer_name = "fake-producer",
                        .last_sequence_id = 9});
            }
            break;
          case CommandType::kSend:
            // Holds back the receipt of the first SEND on this connection. The client has to
            // answer the PING while it waits for that receipt, or the send does not finish.
            if (script_.ping && !pinged) {
              pinged = true;
              Reply(c, {.type = CommandType::kPing});
              break;  // the receipt follows the client's PONG
            }
            // Compared as signed so that the default of -1 matches no ordinary sequence. With
            // fail_sequence 11 the first message, number 10, passes and the second is refused.
            if (static_cast<int64_t>(in.sequence_id) == script_.fail_sequence) {
              Reply(c, {.type = CommandType::kSendError,
                        .producer_id = in.producer_id,
                        .sequence_id = in.sequence_id,
                        .error = 5,
                        .message = "quota exceeded"});
              break;
            }
            Reply(c, {.type = CommandType::kSendReceipt,
                      .producer_id = in.producer_id,
                      .sequence_id = in.sequence_id,
                      .ledger_id = 1,
                      .entry_id = in.sequence_id});
            break;
          case CommandType::kPong: {
            // Answer the SEND held back for the ping.
            Frame held;
            {
              base::MutexLock lock(&mu_);
              // Searches backwards because the PONG itself is already the newest entry; the
              // nearest SEND before it is the one still waiting for a receipt.
              for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
                if (it->command.type == CommandType::kSend) {
                  held = *it;
                  break;
                }
              }
            }
            Reply(c, {.type = CommandType::kSendReceipt,
                      .producer_id = held.command.producer_id,
                      .sequence_id = held.command.sequence_id});
            break;
          }
          case CommandType::kCloseProducer:
            Reply(c, {.type = CommandType::kSuccess,
                      .request_id = in.request_id});
            break;
          default:
            break;
        }
      }
    }
  }

  // Constant after construction, so the thread reads it without mu_.
  const Script script_;
  int fd_;
  int port_ = 0;
  mutable base::Mutex mu_;
  std::vector<Frame> frames_ QV_GUARDED_BY(mu_);
  std::vector<std::string> faults_ QV_GUARDED_BY(mu_);
  std::jthread thread_;
};

// Builds n points with the field n counting from 0 and times one millisecond apart, so that each
// message gets its own event time after the conversion from nanoseconds. Zero gives an empty
// batch.
std::string Body(int n) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {point::NewKV("n", int64_t{i})};
    pb.time = 1700000000123456789 + i * 1000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

std::shared_ptr<Sender> NewSender(const std::string& url,
                                  const std::string& extra = "",
                                  const std::string& token = "") {
  // `extra` is JSON text starting with a comma, placed after the topic. `token` sets the record's
  // own token, while a token inside `extra` lands in the configuration, which lets tests cover
  // both sources.
  model::Destination d;
  d.id = "p1";
  d.name = "pulsar";
  d.type = "pulsar";
  d.url = url;
  d.token = token;
  d.config = std::move(base::json::Parse(R"({"topic":"persistent://t/n/q")" +
                                         extra + "}"))
                 .value();
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// Follows one producer from connect to close and checks the order and content of its frames, with
// a PING in the middle of the first send.
TEST(PulsarKindTest, EveryFrameOfAProducerSession) {
  FakeBroker broker({.ping = true});
  auto sender = NewSender(broker.url(), R"(,"encoding":"text")", "tok-1");
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "metric", Body(2));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status, 204);
  // Closing the sender is what produces the last frame, CLOSE_PRODUCER. The broker's thread may
  // not have read it yet, hence the polling.
  sender->Close();
  ASSERT_TRUE(testing::PollUntil(
      [&] { return broker.frames().size() >= 7; }, std::chrono::seconds(30)));
  EXPECT_TRUE(broker.faults().empty());
  const std::vector<Frame> frames = broker.frames();
  // Fatal because the checks below index frames by position, up to the seventh.
  ASSERT_EQ(broker.types(),
            (std::vector<CommandType>{
                CommandType::kConnect, CommandType::kLookup,
                CommandType::kProducer, CommandType::kSend, CommandType::kPong,
                CommandType::kSend, CommandType::kCloseProducer}));
  const Command& connect = frames[0].command;
  EXPECT_EQ(connect.auth_method_name, "token");
  EXPECT_EQ(connect.auth_data, "tok-1");
  EXPECT_EQ(connect.protocol_version, pulsar::kProtocolVersion);
  EXPECT_FALSE(connect.client_version.empty());
  EXPECT_EQ(frames[1].command.topic, "persistent://t/n/q");
  EXPECT_FALSE(frames[1].command.authoritative);
  EXPECT_EQ(frames[2].command.topic, "persistent://t/n/q");
  // Lookup and producer creation draw on one request counter, one after the other.
  EXPECT_EQ(frames[2].command.request_id, frames[1].command.request_id + 1);
  // Sequences go on from the broker's last one (9); one message per point.
  const Frame* sends[] = {&frames[3], &frames[5]};
  // The two sends are frames 3 and 5, with the PONG between them. They carry sequences 10 and 11
  // in both the command and the metadata.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Frame& s = *sends[i];
    ASSERT_TRUE(s.has_payload);
    EXPECT_EQ(s.command.sequence_id, 10u + i);
    EXPECT_EQ(s.command.num_messages, 1);
    EXPECT_EQ(s.metadata.sequence_id, 10u + i);
    EXPECT_EQ(s.metadata.producer_name, "fake-producer");
    EXPECT_GT(s.metadata.publish_time, 0u);
    // 1700000000123456789 ns cut to milliseconds is 1700000000123; the second point is one
    // millisecond later.
    EXPECT_EQ(s.metadata.event_time, 1700000000123u + i);
    EXPECT_EQ(s.metadata.properties,
              (std::vector<pulsar::KeyValue>{{"category", "metric"},
                                             {"measurement", "cpu"}}));
    EXPECT_EQ(s.payload, "{\"n\":" + std::to_string(i) + "}\n");
  }
  // SEND and PONG use up no request id, so closing takes the number right after the producer's.
  EXPECT_EQ(frames[6].command.request_id, frames[2].command.request_id + 1);
}

TEST(PulsarKindTest, TokenFromTheConfigurationAndEmptyBranch) {
  FakeBroker broker({});
  auto sender = NewSender(broker.url(), R"(,"token":"from-config")");
  ASSERT_NE(sender, nullptr);
  // No points, yet the connection, the lookup and the producer are all set up by this call.
  SendResult r = sender->Send(base::Context(), "logging", Body(0));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // Connected and registered, nothing sent; the producer stays for the
  // next send.
  r = sender->Send(base::Context(), "logging", Body(1));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  ASSERT_TRUE(testing::PollUntil([&] { return broker.frames().size() >= 4; },
                                 std::chrono::seconds(30)));
  // A single CONNECT and PRODUCER across two sends shows that the second reused the first one's
  // connection. The one SEND belongs to the second call.
  EXPECT_EQ(broker.types(),
            (std::vector<CommandType>{CommandType::kConnect,
                                      CommandType::kLookup,
                                      CommandType::kProducer,
                                      CommandType::kSend}));
  EXPECT_EQ(broker.frames()[0].command.auth_data, "from-config");
}

TEST(PulsarKindTest, LookupRedirectMovesToTheOwningBroker) {
  // Created before `front`, whose script needs this broker's address.
  FakeBroker owner({});
  FakeBroker front({.redirect_to = owner.url()});
  auto sender = NewSender(front.url());
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "logging", Body(1));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // No polling needed: the client could move on only after its lookup was answered, and by then
  // both frames were recorded.
  EXPECT_EQ(front.types(), (std::vector<CommandType>{CommandType::kConnect,
                                                     CommandType::kLookup}));
  ASSERT_TRUE(testing::PollUntil([&] { return owner.frames().size() >= 4; },
                                 std::chrono::seconds(30)));
  EXPECT_EQ(owner.types(),
            (std::vector<CommandType>{CommandType::kConnect,
                                      CommandType::kLookup,
                                      CommandType::kProducer,
                                      CommandType::kSend}));
  // The second lookup says the first answer was authoritative.
  EXPECT_TRUE(owner.frames()[1].command.authoritative);
}

// Each case expects a failure without error details, meaning it may be retried, and counts how
// many SEND frames got out before it.
TEST(PulsarKindTest, RefusalsAreRetriedUnderTheGenericMessage) {
  struct Case {
    const char* label;
    Script script;
    size_t sends;
  };
  // A refused producer leaves nothing to send with, so 0. Sequence 11 is the second of three
  // messages, so two SENDs are seen and the third point is not tried.
  const Case cases[] = {
      {"producer refused", {.refuse_producer = "topic not found"}, 0},
      {"second message refused", {.fail_sequence = 11}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeBroker broker(c.script);
    auto sender = NewSender(broker.url());
    ASSERT_NE(sender, nullptr);
    SendResult r = sender->Send(base::Context(), "logging", Body(3));
    EXPECT_EQ(r.error.message(),
              "Pulsar 投递失败，请检查目标连接、凭证与协议配置");
    EXPECT_EQ(AsError(r.error), nullptr);
    size_t sends = 0;
    // The comparison adds 1 for a SEND and 0 for other frames.
    for (CommandType t : broker.types()) sends += t == CommandType::kSend;
    EXPECT_EQ(sends, c.sends);
  }
}

TEST(PulsarKindTest, UnencodablePointIsPermanent) {
  FakeBroker broker({});
  auto sender = NewSender(broker.url(), R"(,"encoding":"json")");
  ASSERT_NE(sender, nullptr);
  point::PBPoints pbs;
  point::PBPoint pb;
  pb.name = "cpu";
  // JSON has no form for NaN, so encoding this point fails however often it is repeated; that is
  // why the error is permanent.
  pb.fields = {point::NewKV("x", std::numeric_limits<double>::quiet_NaN())};
  pbs.arr.push_back(pb);
  SendResult r = sender->Send(base::Context(), "logging",
                              std::move(pbs.Marshal()).value());
  EXPECT_EQ(r.error.message(), "消息编码失败");
  ASSERT_NE(AsError(r.error), nullptr);
  EXPECT_TRUE(AsError(r.error)->permanent);
  // The producer is registered before the first point is encoded, so PRODUCER is the last frame
  // and no SEND follows it.
  EXPECT_EQ(broker.types().back(), CommandType::kProducer);
}

}  // namespace
}  // namespace quorvane::destination
