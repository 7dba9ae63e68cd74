// The SQS and S3-notice consumers against the signature-checking SQS fake
// and npm s3rver, with a clock the tests move for the heartbeat.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/aws/client.h"
#include "src/aws/error.h"
#include "src/aws/testutil/s3rver.h"
#include "src/aws/testutil/sqs_fake.h"
#include "src/base/mutex.h"
#include "src/source/adapter.h"
#include "src/source/kinds/aws_s3.h"
#include "src/source/kinds/aws_sqs.h"
#include "src/source/source_test_util.h"
#include "src/testing/fake_clock.h"
#include "src/testing/poll.h"
#include "src/transport/gzip.h"

namespace quorvane::source {
namespace {

using aws::testutil::SqsFake;
using kinds::AwsRun;

// s3rver takes only its own pair; the SQS fake checks the same.
const aws::Credentials kKeys{"S3RVER", "S3RVER", ""};

// Batches kept from any thread; `hold` makes every emit wait for `release`
// (or its context) first.
struct Sink {
  // Guards only `batches`. The two atomics stay outside it, so an emit parked on `hold` doesn't
  // keep the lock and a test can still call Get().
  base::Mutex mu;
  std::vector<model::Batch> batches QV_GUARDED_BY(mu);
  std::atomic<bool> hold{false};
  std::atomic<int> waiting{0};

  // The closure captures `this`, so the Sink must outlive every run that emits into it. The tests
  // declare it before the Consumer, whose destructor has therefore joined the thread before the
  // Sink goes.
  Emit Fn() {
    return [this](const base::Context& ctx, model::Batch b) -> base::Error {
      if (hold) {
        ++waiting;
        // Ends when `hold` is cleared or when Wait returns true. The Done() check after the loop
        // then tells a cancelled emit from a released one.
        while (hold && !ctx.Wait(std::chrono::milliseconds(5))) {
        }
        --waiting;
        // Returns before the push, so a cancelled emit leaves nothing in `batches`. The
        // failed-extension test relies on this when it expects an empty sink.
        if (ctx.Done()) return ctx.Err();
      }
      base::MutexLock l(&mu);
      batches.push_back(std::move(b));
      return base::Error();
    };
  }
  std::vector<model::Batch> Get() {
    base::MutexLock l(&mu);
    return batches;
  }
};

// A consumer of `kind` on its own thread, stopped and joined by the
// destructor unless it has returned already.
class Consumer {
 public:
  // The thread starts last, once `adapter_` and `cancel_` are filled in, because it reads the
  // adapter through `this` without a lock.
  Consumer(std::string_view kind, const std::string& config, Sink& sink,
           const base::Clock* clock = nullptr) {
    adapter_.flow = TestFlow(kind, config);
    adapter_.emit = sink.Fn();
    adapter_.clock = clock;
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel_ = cancel;
    // The context is copied into the closure, since the constructor's local is gone while the run
    // goes on.
    thread_ = std::thread([this, ctx = ctx] {
      base::Error err = AwsRun(adapter_, ctx);
      base::MutexLock l(&mu_);
      // The error and the flag are set under one lock, so a reader that sees `done_` also sees the
      // final error.
      result_ = std::move(err);
      done_ = true;
    });
  }
  ~Consumer() {
    // Cancelling must come first: a loop still polling the queue would not return and the join
    // would block. The join is also needed after a run that ended by itself, because destroying a
    // joinable std::thread terminates the process.
    cancel_();
    thread_.join();
  }
  // The consumer's error once it has returned, within a deadline.
  std::optional<base::Error> Result() {
    // The lock is taken anew for each poll, so the run can store its result in between. A run
    // still going at the deadline gives nullopt, which the callers turn into a test failure
    // instead of a hang.
    if (!testing::PollUntil([&] {
          base::MutexLock l(&mu_);
          return done_;
        })) {
      return std::nullopt;
    }
    base::MutexLock l(&mu_);
    return result_;
  }

 private:
  Adapter adapter_;
  base::CancelFunc cancel_;
  base::Mutex mu_;
  bool done_ QV_GUARDED_BY(mu_) = false;
  base::Error result_ QV_GUARDED_BY(mu_);
  std::thread thread_;
};

// `more` is pasted in just before the closing brace, so it must start with a comma and hold whole
// JSON members, such as `,"path_style":true`.
std::string SqsConfig(const SqsFake& fake, const std::string& more = "") {
  return R"({"region":"us-east-1","access_key":"S3RVER",)"
         R"("secret_key":"S3RVER","queue_url":")" +
         fake.QueueUrl() + R"(","sqs_endpoint":")" + fake.Endpoint() + "\"" +
         more + "}";
}

// The key goes in verbatim, so callers pass it in its URL-encoded form and without quotes: the
// object "a b/c" is named as "a+b%2Fc".
std::string Notice(const std::string& bucket, const std::string& key) {
  return R"({"Records":[{"eventName":"ObjectCreated:Put","s3":{"bucket":)"
         R"({"name":")" + bucket + R"("},"object":{"key":")" + key + R"("}}}]})";
}

TEST(AwsConsumerTest, SqsBodiesAreBatchesDeletedOnlyOnceDurable) {
  // The fake is declared before the consumer and so outlives it: locals are destroyed in reverse
  // order, and the consumer may call the queue until it is joined.
  SqsFake fake(kKeys);
  const std::string a = fake.Add("{\"n\":1}");
  const std::string b = fake.Add("{\"n\":2}");
  Sink sink;
  // Set before the consumer starts; otherwise the first body could pass through before the test
  // looks at the deletions.
  sink.hold = true;
  Consumer consumer("aws_sqs", SqsConfig(fake), sink);
  // The first body waits in the store's hands: nothing is deleted yet.
  ASSERT_TRUE(testing::PollUntil([&] { return sink.waiting == 1; }));
  EXPECT_TRUE(fake.Deleted().empty());
  sink.hold = false;
  // Waiting for both deletions also settles the sink: a message is deleted after its emit has
  // returned, so both batches are there when Get() runs.
  ASSERT_TRUE(testing::PollUntil([&] { return fake.Deleted().size() == 2; }));
  EXPECT_EQ(fake.Deleted(), (std::vector<std::string>{a, b}));
  std::vector<model::Batch> got = sink.Get();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "{\"n\":1}");
  EXPECT_EQ(got[0].format, "json");
  EXPECT_EQ(got[0].tags.at("sqs_message_id"), a);
  EXPECT_EQ(got[1].tags.at("sqs_message_id"), b);
  EXPECT_EQ(fake.Counts()["bad signature"], 0);
}

TEST(AwsConsumerTest, RefusedCredentialsEndTheRunWithoutTheSecret) {
  // The key id matches the consumer's and the secret differs, so the request is well formed but
  // its signature does not verify.
  SqsFake fake({"S3RVER", "another", ""});
  Sink sink;
  Consumer consumer("aws_sqs", SqsConfig(fake), sink);
  std::optional<base::Error> err = consumer.Result();
  // These are ASSERTs because the lines below dereference the optional and read an API error out
  // of it.
  ASSERT_TRUE(err.has_value());
  ASSERT_FALSE(err->ok());
  EXPECT_EQ(aws::AsApiError(*err)->status, 403);
  // "S3RVER" is both the key id and the secret of the consumer. The last two entries are parts of
  // a signed Authorization header, so a message that echoes the header fails too.
  for (const char* secret : {"S3RVER", "another", "Signature=", "Credential="}) {
    EXPECT_EQ(err->message().find(secret), std::string::npos) << err->message();
  }
}

// A handling that outlasts the receive's visibility keeps the message
// through the extensions and deletes it when done; a failed extension
// cancels the handling and leaves the message.
TEST(AwsConsumerTest, HeartbeatExtendsEvery30SecondsOnTheClock) {
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed extension" : "extensions");
    // Made anew for each pass and declared first, since the fake and the consumer both hold a
    // pointer to it.
    testing::FakeClock clock;
    SqsFake fake(kKeys, "us-east-1", &clock);
    const std::string id = fake.Add("slow");
    if (fail) fake.Fail("ChangeMessageVisibility", true);
    Sink sink;
    sink.hold = true;
    Consumer consumer("aws_sqs", SqsConfig(fake), sink, &clock);
    ASSERT_TRUE(testing::PollUntil([&] { return sink.waiting == 1; }));
    // One refused extension is enough to end the run, while five successful ones make 5 × 30 = 150
    // seconds.
    const int rounds = fail ? 1 : 5;  // 150 s: past the first 120
    for (int i = 1; i <= rounds; ++i) {
      // The heartbeat must already be asleep on the fake clock. If the clock moved first, the
      // sleep would start from the later time and this round's extension would not come.
      clock.WaitForSleepers(1);
      clock.Advance(kinds::kSqsExtendEvery);
      // Waiting for the count to reach `i` ties one extension to one step of the clock before the
      // next round starts.
      ASSERT_TRUE(testing::PollUntil([&] {
        return fake.Counts()["ChangeMessageVisibility"] == i;
      }));
    }
    if (fail) {
      // `hold` is still set here, so the parked emit can end only through its context. A result at
      // all shows that the failed extension cancelled the handling.
      std::optional<base::Error> err = consumer.Result();
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(aws::AsApiError(*err)->code, "InternalError");
      EXPECT_TRUE(fake.Deleted().empty());
      EXPECT_EQ(fake.Size(), 1u);
      EXPECT_TRUE(sink.Get().empty());
      continue;
    }
    // The handling is still parked after 150 seconds, so a deletion here would mean the message
    // was given up before it was stored.
    EXPECT_TRUE(fake.Deleted().empty());
    sink.hold = false;
    ASSERT_TRUE(testing::PollUntil([&] { return fake.Deleted().size() == 1; }));
    EXPECT_EQ(fake.Deleted()[0], id);
    EXPECT_EQ(fake.Counts()["ChangeMessageVisibility"], 5);
  }
}

std::string Gzip(std::string_view s) {
  return transport::Gzip(s).value();
}

TEST(AwsConsumerTest, NoticesReadTheirObjectsFromS3rver) {
  std::string why;
  auto s3rver = aws::testutil::S3rver::Start("bkt", &why);
  // Without a server to talk to, the test is skipped with the reason rather than failed.
  if (s3rver == nullptr) GTEST_SKIP() << why;
  const aws::S3Client s3({.region = "us-east-1",
                          .endpoint = s3rver->Endpoint(),
                          .credentials = aws::StaticCredentials(kKeys)},
                         true);
  base::Context ctx;
  struct Object {
    const char* key;
    std::string body;
    const char* encoding;
  };
  // Keys are stored in decoded form. "enc.log" lacks the .gz suffix, so only its encoding tells
  // that it is compressed, and "gzipx.log" holds plain text that would fail to decompress if
  // "x-gzip" were taken for gzip.
  const Object objects[] = {
      {"plain.log", "l1\nl2\r\nl3", ""},
      {"a b/c", "spaced\n", ""},
      {"z.log.gz", Gzip("from gz\n"), ""},
      {"enc.log", Gzip("from encoding\n"), "gzip"},
      {"gzipx.log", "kept as is\n", "x-gzip"},
  };
  for (const Object& o : objects) {
    ASSERT_TRUE(s3.Put(ctx, {.bucket = "bkt", .key = o.key, .body = o.body,
                             .content_type = "text/plain",
                             .content_encoding = o.encoding})
                    .ok());
  }
  const std::string plain = Notice("bkt", "plain.log");
  // An SNS envelope carries the notice as a JSON string, so its quotes need a backslash. The
  // notice built above has no backslashes or control characters, so nothing else needs escaping.
  std::string sns = R"({"Type":"Notification","Message":")";
  for (char c : plain) {
    if (c == '"') sns += '\\';
    sns += c;
  }
  sns += "\"}";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> batches;  // data, as "key|data"
    const char* error;                 // nullptr: none
  };
  // In the first case "l1\nl2\r\nl3" comes out as "l1\nl2\nl3\n": the CR before the LF is dropped
  // and the last line gains an LF. "no records" spells the member in lower case, so the name is
  // matched by case. In "second object missing" the first object's batch is expected along with
  // the error, as emitted lines are not taken back.
  const Case cases[] = {
      {"three lines, no final LF", plain, {"plain.log|l1\nl2\nl3\n"}, nullptr},
      {"the same inside an SNS envelope", sns, {"plain.log|l1\nl2\nl3\n"},
       nullptr},
      {"key decoded", Notice("bkt", "a+b%2Fc"), {"a b/c|spaced\n"}, nullptr},
      {".gz key without an encoding", Notice("bkt", "z.log.gz"),
       {"z.log.gz|from gz\n"}, nullptr},
      {"encoding exactly gzip", Notice("bkt", "enc.log"),
       {"enc.log|from encoding\n"}, nullptr},
      {"another encoding", Notice("bkt", "gzipx.log"),
       {"gzipx.log|kept as is\n"}, nullptr},
      {"test notice", R"({"Service":"Amazon S3","Event":"s3:TestEvent"})", {},
       nullptr},
      {"no records", R"({"records":[]})", {}, "S3 通知无 Records"},
      {"bad escape", Notice("bkt", "a%zz"), {},
       "invalid URL escape \"%zz\""},
      {"second object missing",
       R"({"Records":[{"s3":{"bucket":{"name":"bkt"},"object":{"key":"a+b%2Fc"}}},)"
       R"({"s3":{"bucket":{"name":"bkt"},"object":{"key":"gone"}}}]})",
       {"a b/c|spaced\n"}, "NoSuchKey"},
      {"not JSON", "{", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Adapter a = rec.Make("aws_s3", R"({"format":"ndjson"})");
    base::Error err = kinds::S3Notification(a, ctx, s3, c.body);
    std::vector<std::string> got;
    for (const model::Batch& b : rec.batches) {
      EXPECT_EQ(b.tags.at("s3_bucket"), "bkt");
      EXPECT_EQ(b.format, "ndjson");
      // Key and data are joined into one string, so a single comparison covers content, origin and
      // order.
      got.push_back(b.tags.at("s3_key") + "|" + b.data.value_or(""));
    }
    EXPECT_EQ(got, c.batches);
    if (c.error == nullptr) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      ASSERT_FALSE(err.ok());
      // An empty expected text is found in every message, so the "not JSON" case checks just that
      // there is an error.
      EXPECT_NE(err.message().find(c.error), std::string::npos)
          << err.message();
    }
  }
}

// Through the loop: a good notice is deleted, the test notice is deleted
// having emitted nothing, and a notice whose second object is missing
// emits the first object's lines, ends the run and stays.
TEST(AwsConsumerTest, NoticeLoopDeletesOnlyWhatItRead) {
  std::string why;
  auto s3rver = aws::testutil::S3rver::Start("bkt", &why);
  if (s3rver == nullptr) GTEST_SKIP() << why;
  const aws::S3Client s3({.region = "us-east-1",
                          .endpoint = s3rver->Endpoint(),
                          .credentials = aws::StaticCredentials(kKeys)},
                         true);
  ASSERT_TRUE(s3.Put(base::Context(), {.bucket = "bkt", .key = "one.log",
                                       .body = "x\ny\n",
                                       .content_type = "text/plain"})
                  .ok());
  SqsFake fake(kKeys);
  // The order matters: the third notice ends the run, so the two that should be deleted have to
  // come before it.
  const std::string good = fake.Add(Notice("bkt", "one.log"));
  const std::string test = fake.Add(R"({"Event":"s3:TestEvent"})");
  fake.Add(R"({"Records":[{"s3":{"bucket":{"name":"bkt"},"object":{"key":"one.log"}}},)"
           R"({"s3":{"bucket":{"name":"bkt"},"object":{"key":"gone"}}}]})");
  Sink sink;
  Consumer consumer(
      "aws_s3",
      SqsConfig(fake, R"(,"path_style":true,"s3_endpoint":")" +
                          s3rver->Endpoint() + "\""),
      sink);
  // Nothing cancels this run; it returns because of the missing object. The thread has finished
  // with the fake and the sink by then, so the checks below need no polling.
  std::optional<base::Error> err = consumer.Result();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(aws::AsApiError(*err)->code, "NoSuchKey");
  EXPECT_EQ(fake.Deleted(), (std::vector<std::string>{good, test}));
  EXPECT_EQ(fake.Size(), 1u);
  std::vector<model::Batch> got = sink.Get();
  // One batch comes from the good notice and one from the first record of the failing notice; the
  // test notice adds none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, "x\ny\n");
  EXPECT_EQ(got[1].data, "x\ny\n");
}

TEST(AwsConsumerTest, ObjectLinesAreCutAtEachMebibyteCrossing) {
  // 3 MiB in whole lines of 100 bytes: two batches of 1,048,600 bytes,
  // each closed by the line that crossed 1 MiB, then the rest.
  std::string text;
  for (int i = 0; i < int{3 << 20} / 100; ++i) {
    std::string line = "line " + std::to_string(i);
    // Pads to 99 bytes, and the LF makes 100. The number in front makes each line unique, so a
    // lost, repeated or swapped line shows up in `joined`.
    line.resize(99, '.');
    text += line + "\n";
  }
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
  };
  // Both forms must be cut at the same places, which holds only if the threshold counts
  // decompressed bytes.
  const Case cases[] = {{"plain", text, false}, {"gzip", Gzip(text), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Adapter a = rec.Make("aws_s3", "{}");
    base::StringReader r(c.body);
    ASSERT_TRUE(kinds::ReadObjectLines(a, base::Context(), r, c.gzip,
                                       {{"s3_key", "k"}})
                    .ok());
    ASSERT_EQ(rec.batches.size(), 3u);
    std::string joined;
    for (size_t i = 0; i < rec.batches.size(); ++i) {
      const std::string d = rec.batches[i].data.value_or("");
      EXPECT_EQ(d.back(), '\n');
      if (i + 1 < rec.batches.size()) {
        // The line that crossed 1 MiB is the batch's last.
        const size_t before_last = d.rfind('\n', d.size() - 2) + 1;
        EXPECT_GE(d.size(), kinds::kS3FlushBytes);
        // `before_last` is the batch's size without its last line: the search starts left of the
        // final LF and finds the one before it. For 1,048,600 bytes it is 1,048,500, so the batch
        // was still below the mark one line earlier.
        EXPECT_LT(before_last, kinds::kS3FlushBytes);
      } else {
        EXPECT_LT(d.size(), kinds::kS3FlushBytes);
      }
      joined += d;
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(AwsConsumerTest, LineLimitAndBrokenStreams) {
  // Exactly the limit, not counting the LF, so one more byte in the same line must be refused.
  const std::string longest(kinds::kS3MaxLine, 'a');
  struct Case {
    const char* name;
    std::string body;
    bool gzip;
    bool ok;
    size_t batches;
  };
  // The longest line closes a batch by itself, which leaves "b" for a second one; after a short
  // "b\n" it joins that line's batch instead. A CR before the LF counts towards the limit, so that
  // line is one byte over although the CR would be dropped. The cut gzip ends two bytes after the
  // 10-byte header, inside the compressed data. An empty body is a success without batches.
  const Case cases[] = {
      {"longest line", longest + "\nb", false, true, 2},
      {"its CR counts", longest + "\r\n", false, false, 0},
      {"longest last line without LF", "b\n" + longest, false, true, 1},
      {"one byte over", longest + "a\n", false, false, 0},
      {"one byte over at the end", longest + "a", false, false, 0},
      {"not gzip", "plain\n", true, false, 0},
      {"cut gzip", Gzip("a\nb\n").substr(0, 12), true, false, 0},
      {"empty", "", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Adapter a = rec.Make("aws_s3", "{}");
    base::StringReader r(c.body);
    base::Error err = kinds::ReadObjectLines(a, base::Context(), r, c.gzip, {});
    EXPECT_EQ(err.ok(), c.ok) << err.message();
    EXPECT_EQ(rec.batches.size(), c.batches);
  }
}

}  // namespace
}  // namespace quorvane::source
