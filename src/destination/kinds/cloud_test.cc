// The cloud kinds: S3 against npm s3rver, Azure Blob against npm azurite,
// SQS and CloudWatch Logs against in-process fakes; the cloud error rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "src/aws/error.h"
#include "src/aws/testutil/s3rver.h"
#include "src/azure/blob.h"
#include "src/azure/testutil/azurite.h"
#include "src/base/json/parse.h"
#include "src/destination/cloud_family.h"
#include "src/destination/error.h"
#include "src/destination/kinds/aws_cloudwatch_logs.h"
#include "src/destination/kinds/broker_test_util.h"
#include "src/destination/sender.h"
#include "src/point/decode.h"
#include "src/point/encoding.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"
#include "src/transport/gzip.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::destination {
namespace {

using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// Builds a sender from a JSON config. EXPECT_TRUE records a refused config but does not stop the
// test, so the caller gets a null pointer and would fail on its first use.
std::shared_ptr<Sender> NewSender(const std::string& type,
                                  const std::string& config,
                                  const std::string& url = "") {
  model::Destination d;
  d.id = "c1";
  d.name = "cloud";
  d.type = type;
  d.url = url;
  d.config = std::move(base::json::Parse(config)).value();
  auto s = Sender::New(nullptr, d);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(s).value() : nullptr;
}

// One point per entry, "log" with the string field "message"; point i at
// `times[i]` milliseconds.
std::string MessageBody(const std::vector<std::string>& messages,
                        const std::vector<int64_t>& times_ms = {}) {
  point::PBPoints pbs;
  for (size_t i = 0; i < messages.size(); ++i) {
    point::PBPoint pb;
    pb.name = "log";
    pb.fields = {point::NewKV("message", messages[i])};
    // Points beyond the end of `times_ms` share one default time. The factor turns milliseconds
    // into nanoseconds: 1700000000000 becomes 1700000000000000000.
    pb.time = (i < times_ms.size() ? times_ms[i] : 1700000000000) * 1000000;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// Reverses MessageBody for tests that call the batching code directly. The nanosecond precision
// has to match the unit written there, or the millisecond timestamps checked later would be off.
std::vector<point::Point> Decode(const std::string& body) {
  std::vector<point::Point> pts;
  point::DecoderLease dec =
      point::GetDecoder({point::WithDecEncoding(point::Encoding::kProtobuf)});
  EXPECT_TRUE(dec->Decode(body, &pts,
                          {point::WithPrecision(point::Precision::kNanosecond)})
                  .ok());
  return pts;
}

namespace cw = kinds::aws_cloudwatch_logs;

// Null means the error carries no delivery class of its own. The tests below use that to tell an
// unclassified failure, which is retried, from one marked permanent or auth.
const Error* Delivery(const SendResult& r) { return AsError(r.error); }

// Sends one plain and one gzip object to the same bucket, then tells them apart by extension. The
// test is skipped, not failed, when the server can't be started.
TEST(CloudKindsTest, S3ObjectNamesTypesAndGzipOnS3rver) {
  std::string why;
  auto s3 = aws::testutil::S3rver::Start("bkt", &why);
  if (s3 == nullptr) GTEST_SKIP() << why;
  // The closing brace is left off so that each sender below can append its own settings before
  // closing the object.
  const std::string base =
      R"({"region":"us-east-1","bucket":"bkt","force_path_style":true,)"
      R"("access_key":"S3RVER","secret_key":"S3RVER","endpoint":")" +
      s3->Endpoint() + "\"";
  auto plain = NewSender("aws_s3", base + "}");
  SendResult r = plain->Send(base::Context(), "metric", CountingBody(2));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(r.status, 204);
  auto gz = NewSender("aws_s3", base + R"(,"compression":"gzip"})");
  r = gz->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_TRUE(r.error.ok()) << r.error.message();

  std::vector<aws::testutil::StoredObject> got = s3->Objects("bkt");
  ASSERT_EQ(got.size(), 2u);
  int plain_seen = 0;
  for (const aws::testutil::StoredObject& o : got) {
    SCOPED_TRACE(o.key);
    ASSERT_TRUE(o.key.starts_with("quorvane/metric/qv_"));
    const bool zipped = o.key.ends_with(".ndjson.gz");
    // The name is a 19-byte prefix, a 20-byte id and ".ndjson", 46 bytes in all, or 49 with ".gz".
    EXPECT_EQ(o.key.size(), std::string("quorvane/metric/qv_").size() + 20 +
                                std::string(".ndjson").size() + (zipped ? 3 : 0));
    // The content type describes the data inside and stays the same when zipped; compression shows
    // only in content_encoding and the name.
    EXPECT_EQ(o.content_type, "application/x-ndjson");
    if (zipped) {
      EXPECT_EQ(o.content_encoding, "gzip");
      EXPECT_EQ(o.body.substr(0, 2), "\x1f\x8b");
    } else {
      ++plain_seen;
      EXPECT_EQ(o.content_encoding, "");
      // Two points give two line ends, so the last record is terminated as well.
      EXPECT_EQ(std::count(o.body.begin(), o.body.end(), '\n'), 2) << o.body;
      EXPECT_TRUE(o.body.starts_with("{\"measurement\":\"cpu\"")) << o.body;
    }
  }
  // With exactly two objects stored, one plain object proves that the other took the zipped
  // branch.
  EXPECT_EQ(plain_seen, 1);

  // A missing bucket goes back unchanged: retried, never permanent.
  auto missing = NewSender("aws_s3", R"({"region":"us-east-1","bucket":"none",)"
                                     R"("force_path_style":true,"access_key":"S3RVER",)"
                                     R"("secret_key":"S3RVER","endpoint":")" +
                                         s3->Endpoint() + "\"}");
  r = missing->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(Delivery(r), nullptr);
}

TEST(CloudKindsTest, ObjectNamePrefixAndExtension) {
  struct Case {
    const char* config;
    const char* encoding;
    const char* prefix;
    const char* ext;
  };
  // An absent key_prefix falls back to "quorvane/". Trailing slashes collapse to one, so "a/b///"
  // gives "a/b/", and an explicitly empty prefix is kept as empty, which leaves the name starting
  // with a slash.
  const Case cases[] = {
      {"{}", "ndjson", "quorvane/logging/qv_", ".ndjson"},
      {R"({"key_prefix":"a/b///"})", "text", "a/b/logging/qv_", ".log"},
      {R"({"key_prefix":""})", "line_protocol", "/logging/qv_", ".lp"},
      {"{}", "protobuf", "quorvane/logging/qv_", ".pb"},
      {"{}", "json", "quorvane/logging/qv_", ".json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    model::Destination d;
    d.config = base::json::Parse(c.config).value();
    const std::string name = ObjectName(d, "logging", c.encoding);
    EXPECT_TRUE(name.starts_with(c.prefix)) << name;
    // Checking the total length as well as both ends shows that exactly 20 bytes of id lie between
    // prefix and extension.
    EXPECT_EQ(name.size(), strlen(c.prefix) + 20 + strlen(c.ext)) << name;
    EXPECT_TRUE(name.ends_with(c.ext)) << name;
  }
}

// Covers the size limit at its exact edge, the FIFO fields of each request, and how a refusal by
// the service is reported.
TEST(CloudKindsTest, SqsSizeLimitGroupIdsAndFailures) {
  // Atomic because the server's handler reads it while the test body changes it between sends.
  std::atomic<int> status{200};
  HttpTestServer server([&](const ReceivedRequest&) {
    return CannedResponse{.status = status.load(),
                          .body = status.load() == 200
                                      ? R"({"MessageId":"m"})"
                                      : R"({"__type":"AccessDenied"})"};
  });
  const std::string config =
      R"({"region":"us-east-1","queue_url":"http://q/1/q.fifo",)"
      R"("encoding":"text","message_group_id":"g","access_key":"A",)"
      R"("secret_key":"S","endpoint":")" + server.url() + "\"}";
  auto sender = NewSender("aws_sqs", config);
  // The text encoding writes the message and a line end.
  const std::string at_limit((1 << 20) - 1, 'x');
  // With the line end, `at_limit` becomes 1048575 + 1 = 1048576 bytes, exactly 1 MiB, and `over`
  // becomes 1048577, one byte too many.
  const std::string over(1 << 20, 'x');
  SendResult r = sender->Send(base::Context(), "logging",
                              MessageBody({"a", at_limit, over, "z"}));
  const Error* e = Delivery(r);
  ASSERT_NE(e, nullptr) << r.error.message();
  EXPECT_EQ(e->message, "SQS 单条消息超过 1 MiB");
  EXPECT_TRUE(e->permanent);
  std::vector<ReceivedRequest> got = server.requests();
  // Only "a" and `at_limit` arrived. Messages go out one by one, so those before the oversized one
  // are already sent when it fails, and "z" after it is not tried.
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> dedup;
  for (const ReceivedRequest& q : got) {
    auto doc = base::json::Parse(q.body).value();
    EXPECT_EQ(doc.Find("MessageGroupId")->string_value(), "g");
    dedup.push_back(doc.Find("MessageDeduplicationId")->string_value());
    // The id is "qv_" followed by 20 bytes.
    EXPECT_EQ(dedup.back().size(), 23u);
    EXPECT_TRUE(dedup.back().starts_with("qv_"));
  }
  // A FIFO queue drops a message whose deduplication id it has just seen, so two messages of one
  // batch must not share an id.
  EXPECT_NE(dedup[0], dedup[1]);
  EXPECT_EQ(base::json::Parse(got[1].body).value().Find("MessageBody")
                ->string_value().size(), 1u << 20);

  // A refusal, access included, is retried with the sender's generic text.
  status = 403;
  r = sender->Send(base::Context(), "logging", MessageBody({"a"}));
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(Delivery(r), nullptr);
}

// Checks the largest event, the largest event count and the rejections the service reports,
// counting requests to see what was really sent.
TEST(CloudKindsTest, CloudWatchBatchesAndLimits) {
  // The JSON record of a "log" point is the message plus a fixed frame.
  const size_t empty_size =
      cw::Batches(Decode(MessageBody({""}))).value()[0][0].message.size();

  std::atomic<int> puts{0};
  std::atomic<int> mode{0};  // 0 ok, 1 too new, 2 too old, 3 throttled
  HttpTestServer server([&](const ReceivedRequest&) {
    ++puts;
    // Modes 1 and 2 report the rejection only in the answer's body, so a sender that looked at the
    // status alone would miss it. Mode 3 is a 400 whose type marks it as passing.
    switch (mode.load()) {
      case 1:
        return CannedResponse{
            .body = R"({"rejectedLogEventsInfo":{"tooNewLogEventStartIndex":0}})"};
      case 2:
        return CannedResponse{
            .body = R"({"rejectedLogEventsInfo":{"expiredLogEventEndIndex":0}})"};
      case 3:
        return CannedResponse{
            .status = 400,
            .body = R"({"__type":"ThrottlingException","message":"x"})"};
      default:
        return CannedResponse{.body = "{}"};
    }
  });
  // Bodies here reach about 1 MiB and only their number matters, so the server counts them in
  // `puts` and doesn't keep them.
  server.KeepRequests(false);
  auto sender = NewSender(
      "aws_cloudwatch_logs",
      R"({"region":"us-east-1","log_group_name":"/g","log_stream_name":"s",)"
      R"("access_key":"A","secret_key":"S","endpoint":")" + server.url() +
          "\"}");
  // CloudWatch counts 26 bytes of overhead for each event against the batch limit, which leaves
  // 1048550 bytes for a single message.
  const size_t limit = 1048576 - 26;
  SendResult r = sender->Send(
      base::Context(), "logging",
      MessageBody({std::string(limit - empty_size, 'x')}));
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(puts.load(), 1);
  // The second message is one byte too long. The count staying at 1 shows that "a" was not sent
  // either: all batches are checked before the first request, unlike SQS above.
  r = sender->Send(base::Context(), "logging",
                   MessageBody({"a", std::string(limit - empty_size + 1, 'x')}));
  ASSERT_NE(Delivery(r), nullptr);
  EXPECT_EQ(Delivery(r)->message, "CloudWatch 单条日志超过批次上限 1 MiB");
  EXPECT_TRUE(Delivery(r)->permanent);
  EXPECT_EQ(puts.load(), 1);

  // A batch holds at most 10000 events, so 10001 small ones need two requests, the second with a
  // single event.
  puts = 0;
  r = sender->Send(base::Context(), "logging",
                   MessageBody(std::vector<std::string>(10001, "m")));
  EXPECT_TRUE(r.error.ok()) << r.error.message();
  EXPECT_EQ(puts.load(), 2);

  struct Case {
    int mode;
    bool permanent;
    std::chrono::nanoseconds retry_after;
    bool auth;
  };
  // An event that is too new becomes acceptable with time, so it is retried after 60 seconds. One
  // that is too old never will be, so it is permanent. Throttling is retried with no set delay.
  for (const Case& c : {Case{1, false, std::chrono::seconds(60), false},
                        Case{2, true, {}, false},
                        Case{3, false, {}, false}}) {
    SCOPED_TRACE(c.mode);
    // The handler reads this on the next request, so it must be set before Send.
    mode = c.mode;
    r = sender->Send(base::Context(), "logging", MessageBody({"m"}));
    ASSERT_NE(Delivery(r), nullptr) << r.error.message();
    EXPECT_EQ(Delivery(r)->permanent, c.permanent);
    EXPECT_EQ(Delivery(r)->retry_after, c.retry_after);
    EXPECT_EQ(Delivery(r)->auth, c.auth);
  }
}

// Checks that events are ordered by time, that equal times keep their input order, and that a
// batch spans no more than 24 hours.
TEST(CloudKindsTest, CloudWatchSortsAndSplitsByDay) {
  const int64_t t = 1700000000000;
  const int64_t day = 86400000;
  // Sorted by time the events are a at t, c and b at t + 5, and d at t + day + 1. The last lies
  // one millisecond beyond a day from the first, so it opens a second batch.
  auto batches = cw::Batches(Decode(MessageBody(
                                 {"c", "a", "b", "d"},
                                 {t + 5, t, t + 5, t + day + 1})))
                     .value();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[0].size(), 3u);
  EXPECT_NE(batches[0][0].message.find("\"a\""), std::string::npos);
  // c and b have the same time, and c came first in the input, so the sort has to be stable for
  // this to hold.
  EXPECT_NE(batches[0][1].message.find("\"c\""), std::string::npos);
  EXPECT_NE(batches[0][2].message.find("\"b\""), std::string::npos);
  EXPECT_EQ(batches[1][0].timestamp_ms, t + day + 1);
}

// Runs the shared cloud error rule over hand-made AWS and Azure errors, with no server involved.
TEST(CloudKindsTest, CloudDeliveryErrorClasses) {
  auto aws_error = [](int status, std::string code) {
    return base::Error::WithDetail("x", aws::ApiError{status, code, ""});
  };
  auto azure_error = [](int status) {
    return base::Error::WithDetail("x", azure::ResponseError{status, ""});
  };
  struct Case {
    const char* name;
    base::Error err;
    bool permanent;
    bool auth;
  };
  // Of the 4xx statuses, 408 and 429 stay retryable. AWS also uses 400 for throttling, limits and
  // expired tokens, so there the code decides: ExpiredTokenException counts as auth,
  // InvalidParameterException as permanent. An error without any status is retried.
  const Case cases[] = {
      {"404", azure_error(404), true, false},
      {"403", azure_error(403), false, true},
      {"401", aws_error(401, ""), false, true},
      {"429", azure_error(429), false, false},
      {"408", azure_error(408), false, false},
      {"503", azure_error(503), false, false},
      {"throttled 400", aws_error(400, "ThrottlingException"), false, false},
      {"limit 400", aws_error(400, "LimitExceededException"), false, false},
      {"expired token 400", aws_error(400, "ExpiredTokenException"), false,
       true},
      {"invalid 400", aws_error(400, "InvalidParameterException"), true, false},
      {"no answer", base::Error::New("connection refused"), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error out = CloudDeliveryError(c.err);
    const Error* e = AsError(out);
    ASSERT_NE(e, nullptr);
    // The text is the same for all cases, so the service's own wording, here "x", doesn't reach
    // the message.
    EXPECT_EQ(e->message, kCloudNotConfirmed);
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->auth, c.auth);
  }
  // Success must pass through as success, since callers wrap the upload's result without testing
  // it first.
  EXPECT_TRUE(CloudDeliveryError(base::Error()).ok());
  base::Error own = PermanentError("own");
  // An error that already has a delivery class keeps its own message, so wrapping it again does no
  // harm.
  EXPECT_EQ(CloudDeliveryError(own).message(), "own");
}

// Sends, lists and probes with a valid key, then repeats the send with a wrong one. It is skipped
// when the emulator can't be started.
TEST(CloudKindsTest, AzureSharedKeyOnAzuriteAndProbes) {
  std::string why;
  auto azurite = azure::testutil::Azurite::Start(&why);
  if (azurite == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(azurite->CreateContainer("box").ok());
  auto config = [&](std::string_view key, std::string_view container) {
    return R"({"container":")" + std::string(container) +
           R"(","auth_mode":"shared_key","account_name":"devstoreaccount1",)"
           R"("account_secret":")" + std::string(key) +
           R"(","compression":"gzip"})";
  };
  auto good = NewSender("azure_blob",
                        config(azure::testutil::kAccountKey, "box"),
                        azurite->ServiceURL());
  SendResult r = good->Send(base::Context(), "logging", CountingBody(2));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The Azure Send returns status 0 with no error; the sender reports that success as 204.
  EXPECT_EQ(r.status, 204);

  // A separate client lists the container, so the check on the stored name doesn't rely on the
  // sender under test.
  auto list = azure::BlobClient::New(
      {.service_url = azurite->ServiceURL(),
       .shared_key = azure::NewSharedKey(azure::testutil::kAccount,
                                         azure::testutil::kAccountKey)
                         .value()});
  auto names = list.value()->ListBlobs(base::Context(), "box", 5).value();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("quorvane/logging/qv_")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".ndjson.gz")) << names[0];

  // Works on a copy, so pointing it at another container below leaves the sender's own settings
  // alone.
  model::Destination d = good->destination();
  EXPECT_TRUE(ProbeCloud(base::Context(), d, *good->http()).ok());
  d.config = base::json::Parse(config(azure::testutil::kAccountKey, "nobox"))
                 .value();
  // In shared_key mode the probe reads the container's properties, which fails for a container
  // that was never created.
  EXPECT_FALSE(ProbeCloud(base::Context(), d, *good->http()).ok());

  // This secret is valid Base64, so it gets past the config check and the failure has to come from
  // the server's answer.
  auto bad = NewSender("azure_blob", config("d3Jvbmcga2V5", "box"),
                       azurite->ServiceURL());
  r = bad->Send(base::Context(), "logging", CountingBody(1));
  const Error* e = Delivery(r);
  ASSERT_NE(e, nullptr) << r.error.message();
  // A refused key is an auth failure but not a permanent one, so the batch stays deliverable once
  // the key is corrected.
  EXPECT_TRUE(e->auth);
  EXPECT_FALSE(e->permanent);
}

// The config has no access keys and the program set no default credential source. Sending must
// then fail before any request leaves, and stay retryable because the credentials may be supplied
// later.
TEST(CloudKindsTest, DefaultChainsAreOffUnlessTheProgramSetsThem) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.body = "{}"};
  });
  auto sender = NewSender(
      "aws_cloudwatch_logs",
      R"({"region":"us-east-1","log_group_name":"/g","log_stream_name":"s",)"
      R"("endpoint":")" + server.url() + "\"}");
  SendResult r = sender->Send(base::Context(), "logging", MessageBody({"m"}));
  ASSERT_NE(Delivery(r), nullptr);
  EXPECT_FALSE(Delivery(r)->permanent);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace quorvane::destination
