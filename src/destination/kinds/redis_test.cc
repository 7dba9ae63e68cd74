// The Redis kind against redis-server on loopback.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/destination/error.h"
#include "src/destination/sender.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/redis/client.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::destination {
namespace {

using quorvane::redis::AppendCommand;
using quorvane::redis::Client;
using quorvane::redis::Reply;

// Gives each test its own redis-server on a free loopback port, plus a client separate from the
// sender's for looking at what arrived.
class RedisKindTest : public ::testing::Test {
 protected:
  // The empty --save value and --appendonly no switch off persistence, so a test starts with no
  // keys and writes no snapshots.
  void SetUp() override {
    port_ = quorvane::testing::FreePort();
    server_ = std::make_unique<quorvane::testing::Process>(
        "redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--dir", dir_.path(), "--save",
                                 "", "--appendonly", "no"});
    // The process needs a moment before it listens; dialling without this wait could fail on a
    // slow start.
    ASSERT_TRUE(quorvane::testing::WaitForTcp(port_)) << server_->Stdout();
    auto client = Client::Dial(base::Context(), {.address = Address()});
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(client).value();
  }

  std::string Address() const {
    return "127.0.0.1:" + std::to_string(port_);
  }

  // Sends one command and expects one reply. A failure is recorded without ending the test, and
  // the empty Reply returned then lets the caller's own checks run on.
  Reply Command(std::initializer_list<std::string_view> args) {
    std::string wire;
    AppendCommand(&wire, args);
    auto replies = client_->Pipeline(base::Context(), wire, 1);
    EXPECT_TRUE(replies.ok()) << replies.error().message();
    return replies.ok() ? replies.value()[0] : Reply();
  }

  // The extra text is spliced in behind the key member, so it must be empty or start with a comma:
  // ,"mode":"stream" yields {"address":"...","key":"q","mode":"stream"}. A rejected configuration
  // gives nullptr, which callers must check before sending.
  std::shared_ptr<Sender> NewSender(const std::string& extra) {
    model::Destination d;
    d.id = "r1";
    d.name = "redis";
    d.type = "redis";
    d.config = std::move(base::json::Parse(R"({"address":")" + Address() +
                                           R"(","key":"q")" + extra + "}"))
                   .value();
    auto s = Sender::New(nullptr, d);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  // Members are destroyed in reverse order: the client first, then the server, and last the
  // directory the server runs in.
  quorvane::testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<quorvane::testing::Process> server_;
  std::unique_ptr<Client> client_;
};

// Builds the serialized branch that Send takes, with field n counting from 0 to n - 1. With
// unencodable_last the final point also holds a NaN, which JSON has no number for; Body(3, true)
// thus has two good points ahead of the bad one.
std::string Body(int n, bool unencodable_last = false) {
  point::PBPoints pbs;
  for (int i = 0; i < n; ++i) {
    point::PBPoint pb;
    pb.name = "cpu";
    pb.fields = {point::NewKV("n", int64_t{i})};
    if (unencodable_last && i == n - 1) {
      pb.fields.push_back(point::NewKV("bad", std::numeric_limits<double>::quiet_NaN()));
    }
    pb.time = 1700000000000000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

TEST_F(RedisKindTest, ListAppendsOneMessagePerPointInOrder) {
  auto sender = NewSender("");
  ASSERT_NE(sender, nullptr);
  // Two sends of three points through one sender should leave six messages, and index 2 is the
  // last point of the first round, n = 2.
  for (int round = 0; round < 2; ++round) {
    SendResult r = sender->Send(base::Context(), "metric", Body(3));
    ASSERT_TRUE(r.error.ok()) << r.error.message();
  }
  const Reply list = Command({"LRANGE", "q", "0", "-1"});
  ASSERT_EQ(list.elements.size(), 6u);
  EXPECT_EQ(list.elements[2].text,
            R"({"measurement":"cpu","tags":{},"fields":{"n":2},)"
            R"("timestamp":1700000000000000000,"category":"metric"})"
            "\n");
  // One connection across sends, besides the test's own.
  const Reply clients = Command({"CLIENT", "LIST"});
  // CLIENT LIST answers with one line per connection, so two line feeds mean the test's client and
  // a single one for the sender.
  EXPECT_EQ(std::count(clients.text.begin(), clients.text.end(), '\n'), 2)
      << clients.text;
}

TEST_F(RedisKindTest, StreamEntriesHoldOneDataField) {
  auto sender = NewSender(R"(,"mode":"stream","encoding":"text","db":0)");
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "metric", Body(2));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  const Reply entries = Command({"XRANGE", "q", "-", "+"});
  ASSERT_EQ(entries.elements.size(), 2u);
  // An XRANGE entry is a pair of ID and flat field list, so this is the field list of the second
  // entry; its two elements are one name and one value.
  const Reply& fields = entries.elements[1].elements[1];
  ASSERT_EQ(fields.elements.size(), 2u);
  EXPECT_EQ(fields.elements[0].text, "data");
  EXPECT_EQ(fields.elements[1].text, "{\"n\":1}\n");
}

TEST_F(RedisKindTest, ChannelPublishes) {
  // Redis does not store channel messages, so the subscription must be confirmed before the send
  // or the message would be lost. It takes a connection of its own, separate from the sender's and
  // the fixture's.
  auto sub = Client::Dial(base::Context(), {.address = Address()});
  ASSERT_TRUE(sub.ok());
  std::string wire;
  AppendCommand(&wire, {"SUBSCRIBE", "q"});
  ASSERT_TRUE(sub.value()->Pipeline(base::Context(), wire, 1).ok());
  auto sender = NewSender(R"(,"mode":"channel","encoding":"text")");
  ASSERT_NE(sender, nullptr);
  SendResult r = sender->Send(base::Context(), "metric", Body(1));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  auto [ctx, cancel] =
      base::WithTimeout(base::Context(), std::chrono::seconds(30));
  // With no commands to write, this call only waits for one pushed reply; the 30 second limit
  // turns a lost message into a failure instead of a hang.
  auto message = sub.value()->Pipeline(ctx, "", 1);
  ASSERT_TRUE(message.ok()) << message.error().message();
  // A pushed message has three parts: the word "message", the channel and the payload, which is
  // index 2.
  ASSERT_EQ(message.value()[0].elements.size(), 3u);
  EXPECT_EQ(message.value()[0].elements[2].text, "{\"n\":0}\n");
}

TEST_F(RedisKindTest, UnencodablePointLeavesRedisUntouched) {
  auto sender = NewSender(R"(,"encoding":"json")");
  ASSERT_NE(sender, nullptr);
  // The NaN sits in the third point, so had the two before it been sent as they were encoded, the
  // key would exist by the check below.
  SendResult r = sender->Send(base::Context(), "metric", Body(3, true));
  EXPECT_EQ(r.error.message(), "消息编码失败");
  ASSERT_NE(AsError(r.error), nullptr);
  // Encoding the same point again would fail again, hence the permanent mark.
  EXPECT_TRUE(AsError(r.error)->permanent);
  EXPECT_EQ(Command({"EXISTS", "q"}).integer, 0);
}

TEST_F(RedisKindTest, EmptyBranchConnectsAndFailuresAreRetried) {
  auto sender = NewSender(R"(,"password":"nope")");
  ASSERT_NE(sender, nullptr);
  // A branch with no points has nothing to encode or push, so the error can only come from
  // connecting.
  SendResult r = sender->Send(base::Context(), "metric", Body(0));
  // The server has no password: the login itself is refused.
  EXPECT_EQ(r.error.message(),
            "Redis 投递失败，请检查目标连接、凭证与协议配置");
  // A null here means the error is a plain one that carries no permanent mark, unlike the encoding
  // failure in the test above.
  EXPECT_EQ(AsError(r.error), nullptr);

  auto plain = NewSender("");
  ASSERT_NE(plain, nullptr);
  EXPECT_TRUE(plain->Send(base::Context(), "metric", Body(0)).error.ok());
  EXPECT_EQ(Command({"EXISTS", "q"}).integer, 0);
}

}  // namespace
}  // namespace quorvane::destination
