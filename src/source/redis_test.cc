/*
 * Drives the Redis consumer against a real redis-server process started afresh for each test. A
 * test sets up keys through its own client connection, runs RedisRun either directly or on a
 * thread through Running, and polls SafeRecorder or the server until the expected state appears.
 * The recorder must be declared before the Running that uses it, because the consumer calls back
 * into it until the thread is joined. Several tests let the store refuse a batch or leave an entry
 * unacknowledged, then check that the next run picks it up.
 */
#include "src/source/kinds/redis.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "src/base/mutex.h"
#include "src/redis/client.h"
#include "src/source/adapter.h"
#include "src/source/source_test_util.h"
#include "src/testing/poll.h"
#include "src/testing/process.h"
#include "src/testing/temp_dir.h"

namespace quorvane::source {
namespace {

using redis::Reply;

// Batches a running consumer emits on its own thread; `refuse_from` makes
// the emit step refuse every batch from that one on.
class SafeRecorder {
 public:
  // The default is a count no test reaches, so nothing is refused. With 1, the first call is
  // stored and the second and later ones fail.
  explicit SafeRecorder(size_t refuse_from = SIZE_MAX)
      : refuse_from_(refuse_from) {}

  // The returned function keeps a pointer to this recorder, which must therefore outlive every
  // adapter made with it.
  Emit MakeEmit() {
    return [this](const base::Context&, model::Batch b) {
      base::MutexLock l(&mu_);
      // Counts refused calls too, so once the limit is reached a retry is refused as well.
      if (calls_++ >= refuse_from_) return base::Error::New("持久队列已满");
      batches_.push_back(std::move(b));
      return base::Error();
    };
  }
  // Returns a copy taken under the lock, since the consumer may append while the test is reading.
  std::vector<model::Batch> Batches() {
    base::MutexLock l(&mu_);
    return batches_;
  }
  size_t Size() {
    base::MutexLock l(&mu_);
    return batches_.size();
  }

 private:
  base::Mutex mu_;
  const size_t refuse_from_;
  size_t calls_ QV_GUARDED_BY(mu_) = 0;
  std::vector<model::Batch> batches_ QV_GUARDED_BY(mu_);
};

// The consumer on a thread of its own until Stop.
class Running {
 public:
  explicit Running(Adapter adapter) : adapter_(std::move(adapter)) {
    // A context of its own lets Stop end this run without touching the test's commands, which use
    // a plain context.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = std::move(cancel);
    // Started in the body, after all members are initialised, because the thread writes `result_`
    // and `done_`, declared after `thread_`. It captures `this`, so a Running must stay where it
    // was made.
    thread_ = std::thread([this, ctx = ctx] {
      base::Error err = kinds::RedisRun(adapter_, ctx);
      // Both fields change under one lock, so a test that has seen Done() return true also reads
      // the final Result().
      base::MutexLock l(&mu_);
      result_ = err;
      done_ = true;
    });
  }
  ~Running() { Stop(); }

  bool Done() {
    base::MutexLock l(&mu_);
    return done_;
  }
  base::Error Result() {
    base::MutexLock l(&mu_);
    return result_;
  }
  // Cancels before joining, as a healthy consumer would otherwise run on and the join would not
  // return. The joinable check lets the destructor call this again after a test already has.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  Adapter adapter_;
  base::CancelFunc cancel_;
  std::thread thread_;
  base::Mutex mu_;
  bool done_ QV_GUARDED_BY(mu_) = false;
  base::Error result_ QV_GUARDED_BY(mu_);
};

// Gives each test an empty server without persistence on a free port, plus a client for setting up
// and inspecting keys.
class RedisSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::FreePort();
    server_ = std::make_unique<testing::Process>(
        "redis-server",
        std::vector<std::string>{"--port", std::to_string(port_), "--bind",
                                 "127.0.0.1", "--dir", dir_.path(), "--save",
                                 "", "--appendonly", "no"});
    // The process needs a moment before it listens; dialling at once could fail. The output of the
    // server is shown if it never comes up.
    ASSERT_TRUE(testing::WaitForTcp(port_))
        << server_->Stderr() << server_->Stdout();
    auto client = redis::Client::Dial(base::Context(), {.address = Address()});
    ASSERT_TRUE(client.ok()) << client.error().message();
    client_ = std::move(*client);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Sends one command and waits for its one reply. A failed exchange marks the test as failed and
  // yields an empty Reply. An error reply from the server itself is not checked here.
  Reply Do(std::initializer_list<std::string_view> args) {
    std::string command;
    redis::AppendCommand(&command, args);
    auto replies = client_->Pipeline(base::Context(), command, 1);
    EXPECT_TRUE(replies.ok()) << replies.error().message();
    return replies.ok() ? replies->front() : Reply();
  }

  // `extra` is a run of JSON members without braces, such as "key":"q". It follows a comma, so it
  // must not be empty.
  Adapter Make(SafeRecorder& rec, std::string_view extra) {
    Adapter a;
    a.flow = TestFlow("redis", R"({"address":")" + Address() + R"(",)" +
                                   std::string(extra) + "}");
    a.emit = rec.MakeEmit();
    return a;
  }

  // Destroyed in reverse order: the client goes before the server, and the server before the
  // directory it works in.
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<testing::Process> server_;
  std::unique_ptr<redis::Client> client_;
};

std::vector<std::string> Data(const std::vector<model::Batch>& batches) {
  std::vector<std::string> out;
  for (const model::Batch& b : batches) out.push_back(b.data.value_or(""));
  return out;
}

// LPUSH adds at the head, so the list is b, a and the consumer, taking from the tail, sees "a"
// first. An element moves to the processing list before it is emitted and leaves it only after the
// store took it. The next run must drain that list before the main one, which gives b, then c.
TEST_F(RedisSourceTest, ListElementSurvivesARefusedStoreAndComesFirst) {
  Do({"LPUSH", "q", "a"});
  Do({"LPUSH", "q", "b"});
  {
    // The second batch is refused: the run ends with the store's error and
    // "b" waits in the processing list, not in the list.
    SafeRecorder rec(/*refuse_from=*/1);
    Running run(Make(rec, R"("key":"q","format":"text")"));
    ASSERT_TRUE(testing::PollUntil([&] { return run.Done(); }));
    EXPECT_EQ(run.Result().message(), "持久队列已满");
    EXPECT_EQ(Data(rec.Batches()), std::vector<std::string>{"a"});
    EXPECT_EQ(rec.Batches()[0].tags.at("redis_key"), "q");
    EXPECT_EQ(rec.Batches()[0].format, "text");
  }
  const Reply held = Do({"LRANGE", "q:quorvane:f1", "0", "-1"});
  ASSERT_EQ(held.elements.size(), 1u);
  EXPECT_EQ(held.elements[0].text, "b");
  EXPECT_EQ(Do({"LLEN", "q"}).integer, 0);

  Do({"LPUSH", "q", "c"});
  SafeRecorder rec;
  Running run(Make(rec, R"("key":"q")"));
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 2; }));
  EXPECT_EQ(Data(rec.Batches()), (std::vector<std::string>{"b", "c"}));
  // Polled because the element is removed after the emit returns, so the recorder may already show
  // two batches while the list still holds one.
  ASSERT_TRUE(testing::PollUntil([&] {
    return Do({"LLEN", "q:quorvane:f1"}).integer == 0;
  }));
  run.Stop();
  // A cancelled run ends with an error, not with success.
  EXPECT_FALSE(run.Result().ok());
}

// The match is exact, so "List" fails, and an explicit empty mode fails too although leaving the
// member out selects the list mode, as the test above does. Getting the mode message rather than a
// connection error for port 1 shows that the check comes first.
TEST_F(RedisSourceTest, ModeOtherThanTheThreeIsRefusedBeforeDialling) {
  for (const char* mode : {"List", "queue", ""}) {
    SafeRecorder rec;
    Adapter a;
    a.flow = TestFlow(
        "redis", std::string(R"({"address":"127.0.0.1:1","key":"q","mode":")") +
                     mode + R"("})");
    EXPECT_EQ(kinds::RedisRun(a, base::Context()).message(),
              "Redis mode 必须为 list、channel 或 stream")
        << mode;
  }
}

TEST_F(RedisSourceTest, ChannelTagsEachMessageWithItsChannel) {
  SafeRecorder rec;
  Running run(Make(rec, R"("key":"news","mode":"channel")"));
  // A message published before the subscription holds is lost by design,
  // so publish until one arrives.
  ASSERT_TRUE(testing::PollUntil([&] {
    Do({"PUBLISH", "news", "m1"});
    return rec.Size() > 0;
  }));
  const model::Batch b = rec.Batches()[0];
  EXPECT_EQ(b.data, "m1");
  EXPECT_EQ(b.tags.at("redis_channel"), "news");
  // Stop joins the thread, so its return shows that cancelling ends a consumer waiting on a
  // subscription.
  run.Stop();
  EXPECT_TRUE(run.Done());
}

// Without `stream_field` the whole entry becomes one object with sorted names and string values:
// b=2, a=1 gives {"a":"1","b":"2"}. The batch is then "json" whatever format is configured. The
// entry is added before the group exists, so "earliest" is needed to see it.
TEST_F(RedisSourceTest, StreamEntryIsAJsonObjectOfTextsAndIsAcknowledged) {
  Adapter a;
  SafeRecorder rec;
  Platform platform;
  // With no consumer_name set, the name is built from this identity, which gives the "w9" at the
  // end of the redis_consumer tag.
  platform.worker_identity = [] { return std::string("w9"); };
  a = Make(
      rec,
      R"("key":"s","mode":"stream","group_id":"g","offset":"earliest","format":"ndjson")");
  a.platform = &platform;
  Do({"XADD", "s", "1-1", "b", "2", "a", "1"});
  Running run(std::move(a));
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 1; }));
  const model::Batch b = rec.Batches()[0];
  EXPECT_EQ(b.data, R"({"a":"1","b":"2"})");
  EXPECT_EQ(b.format, "json");
  EXPECT_EQ(b.tags.at("redis_stream"), "s");
  EXPECT_EQ(b.tags.at("redis_group"), "g");
  EXPECT_EQ(b.tags.at("redis_id"), "1-1");
  EXPECT_EQ(b.tags.at("redis_consumer"), "tarnlet-f1-w9");
  // The first element of an XPENDING summary is the number of unacknowledged entries. It drops to
  // 0 only after the emit, hence the poll.
  ASSERT_TRUE(testing::PollUntil([&] {
    return Do({"XPENDING", "s", "g"}).elements[0].integer == 0;
  }));
}

// Both runs use consumer c1, so the second finds 1-2 among its own pending entries. The group
// already exists by then, so "earliest" does not replay 1-1 and "y" is the first batch.
TEST_F(RedisSourceTest, StreamRefusalLeavesTheEntryPendingForTheNextRun) {
  Do({"XADD", "s", "1-1", "f", "x"});
  Do({"XADD", "s", "1-2", "f", "y"});
  const std::string config =
      R"("key":"s","mode":"stream","group_id":"g","offset":"earliest","consumer_name":"c1","stream_field":"f","format":"text")";
  {
    SafeRecorder rec(/*refuse_from=*/1);
    Running run(Make(rec, config));
    ASSERT_TRUE(testing::PollUntil([&] { return run.Done(); }));
    EXPECT_EQ(run.Result().message(), "持久队列已满");
  }
  // 1-2 was read and refused: it is pending with c1, 1-1 is not.
  EXPECT_EQ(Do({"XPENDING", "s", "g"}).elements[0].integer, 1);
  SafeRecorder rec;
  Running run(Make(rec, config));
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 1; }));
  EXPECT_EQ(rec.Batches()[0].data, "y");
  EXPECT_EQ(rec.Batches()[0].format, "text");
  ASSERT_TRUE(testing::PollUntil([&] {
    return Do({"XPENDING", "s", "g"}).elements[0].integer == 0;
  }));
}

// Trimming removes the entry's fields but leaves its id in the group's pending list. The consumer
// has nothing to emit for 1-1, yet must acknowledge it, or it would come back on every run.
TEST_F(RedisSourceTest,
       StreamEntryTrimmedWhilePendingIsAcknowledgedAndSkipped) {
  Do({"XGROUP", "CREATE", "s", "g", "0", "MKSTREAM"});
  Do({"XADD", "s", "1-1", "f", "gone"});
  // c1 reads it and never acknowledges; then the stream is trimmed under it.
  Do({"XREADGROUP", "GROUP", "g", "c1", "STREAMS", "s", ">"});
  Do({"XTRIM", "s", "MAXLEN", "0"});
  Do({"XADD", "s", "1-2", "f", "kept"});
  SafeRecorder rec;
  Running run(Make(
      rec, R"("key":"s","mode":"stream","group_id":"g","consumer_name":"c1")"));
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 1; }));
  EXPECT_EQ(rec.Batches()[0].data, R"({"f":"kept"})");
  ASSERT_TRUE(testing::PollUntil([&] {
    return Do({"XPENDING", "s", "g"}).elements[0].integer == 0;
  }));
  // A trimmed entry is no reason to end the run: the consumer is still going.
  EXPECT_FALSE(run.Done());
}

// The group has already delivered 1-1 to "gone", so asking for new entries would never return it.
// Once it has been idle for a second c1 takes it over, and the tag names c1, not the first reader.
TEST_F(RedisSourceTest, StreamClaimsWhatAnotherConsumerLeftIdle) {
  Do({"XGROUP", "CREATE", "s", "g", "0", "MKSTREAM"});
  Do({"XADD", "s", "1-1", "f", "orphan"});
  Do({"XREADGROUP", "GROUP", "g", "gone", "STREAMS", "s", ">"});
  SafeRecorder rec;
  Running run(Make(
      rec,
      R"("key":"s","mode":"stream","group_id":"g","consumer_name":"c1","claim_idle_seconds":1)"));
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 1; }));
  EXPECT_EQ(rec.Batches()[0].data, R"({"f":"orphan"})");
  EXPECT_EQ(rec.Batches()[0].tags.at("redis_consumer"), "c1");
  ASSERT_TRUE(testing::PollUntil([&] {
    return Do({"XPENDING", "s", "g"}).elements[0].integer == 0;
  }));
}

TEST_F(RedisSourceTest, StreamWithoutGroupCreationNeedsAnExistingGroup) {
  SafeRecorder rec;
  Adapter a = Make(
      rec, R"("key":"s","mode":"stream","group_id":"g","create_group":false)");
  const base::Error err = kinds::RedisRun(a, base::Context());
  EXPECT_TRUE(err.message().starts_with("NOGROUP")) << err.message();
  // With creation on, an existing group is no failure.
  Do({"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"});
  Running run(Make(rec, R"("key":"s","mode":"stream","group_id":"g")"));
  Do({"XADD", "s", "*", "f", "x"});
  ASSERT_TRUE(testing::PollUntil([&] { return rec.Size() == 1; }));
}

}  // namespace
}  // namespace quorvane::source
