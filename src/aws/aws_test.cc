#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "src/aws/client.h"
#include "src/aws/credentials.h"
#include "src/aws/error.h"
#include "src/aws/sigv4.h"
#include "src/aws/testutil/s3rver.h"
#include "src/aws/testutil/sqs_fake.h"
#include "src/base/context.h"
#include "src/base/json_writer.h"
#include "src/testing/fake_clock.h"
#include "src/testing/process.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::aws {
namespace {

using transport::HttpRequest;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

// 2015-08-30T12:36:00Z, the time of the published test suite.
std::chrono::system_clock::time_point SuiteTime() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1440938160));
}

const Credentials kSuiteCreds{"AKIDEXAMPLE",
                              "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", ""};

std::string AuthorizationOf(const HttpRequest& req) {
  for (const transport::HttpHeader& h : req.headers) {
    if (h.name == "Authorization") return h.value;
  }
  return "";
}

// Cases of the AWS Signature Version 4 test suite (service "service",
// region us-east-1), written down here as data.
TEST(SigV4Test, PublishedSuiteVectors) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<transport::HttpHeader> headers;
    const char* body;
    const char* signed_headers;
    const char* signature;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/", {}, "",
       "host;x-amz-date",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"post-vanilla", "POST", "https://example.amazonaws.com/", {}, "",
       "host;x-amz-date",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"get-vanilla-query-order-key-case", "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, "",
       "host;x-amz-date",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req{.method = c.method, .url = c.url, .headers = c.headers,
                    .body = c.body};
    ASSERT_TRUE(Sign(&req, kSuiteCreds,
                     {.region = "us-east-1", .service = "service"},
                     SuiteTime())
                    .ok());
    EXPECT_EQ(AuthorizationOf(req),
              std::string("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/"
                          "us-east-1/service/aws4_request, SignedHeaders=") +
                  c.signed_headers + ", Signature=" + c.signature);
  }
}

TEST(SigV4Test, SessionTokenAndS3PayloadHashAreSigned) {
  HttpRequest req{.method = "PUT",
                  .url = "http://127.0.0.1:9000/bucket/a%20b/c.ndjson",
                  .headers = {{"Content-Type", "application/x-ndjson"}},
                  .body = "{}\n"};
  Credentials creds = kSuiteCreds;
  creds.session_token = "session";
  ASSERT_TRUE(Sign(&req, creds,
                   {.region = "eu-west-1", .service = "s3", .s3 = true},
                   SuiteTime())
                  .ok());
  EXPECT_NE(AuthorizationOf(req).find(
                "SignedHeaders=content-type;host;x-amz-content-sha256;"
                "x-amz-date;x-amz-security-token"),
            std::string::npos)
      << AuthorizationOf(req);
  std::string names;
  std::string canonical = CanonicalRequest(req, {.region = "eu-west-1",
                                                 .service = "s3", .s3 = true},
                                           &names)
                              .value();
  // S3 signs the path as sent, not encoded a second time.
  EXPECT_EQ(canonical.substr(0, canonical.find('\n', 4)),
            "PUT\n/bucket/a%20b/c.ndjson");
}

// The request our clients send, signed by us and by Debian's botocore with
// the same credentials and time: the signatures agree.
TEST(SigV4Test, AgreesWithBotocore) {
  const char* kPython = "/usr/bin/python3";
  testing::Process probe(kPython, {"-c", "import botocore"});
  if (probe.Wait() != 0) GTEST_SKIP() << "python3-botocore is not installed";

  base::Context ctx;
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{.status = 200, .body = "{}"};
  });
  Config config{.region = "us-west-2",
                .endpoint = server.url(),
                .credentials = StaticCredentials(
                    {"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                     "token/with+chars"}),
                .now = SuiteTime};
  ASSERT_TRUE(S3Client(config, true)
                  .Put(ctx, {.bucket = "bkt",
                             .key = "quorvane/metric/qv_x y.ndjson",
                             .body = "{\"a\":1}\n",
                             .content_type = "application/x-ndjson",
                             .content_encoding = "gzip"})
                  .ok());
  ASSERT_TRUE(SqsClient(config)
                  .Send(ctx, {.queue_url = "http://q/1/q.fifo",
                              .body = "m\u00e9ssage",
                              .group_id = "g",
                              .deduplication_id = "qv_1"})
                  .ok());
  ASSERT_TRUE(LogsClient(config)
                  .PutLogEvents(ctx, "/g", "s", {{1, "x"}, {2, "y"}})
                  .ok());
  const std::vector<ReceivedRequest> got = server.requests();
  ASSERT_EQ(got.size(), 3u);
  const char* services[] = {"s3", "sqs", "logs"};
  // botocore computes the signature of each received request with the
  // time pinned; our Authorization must equal it.
  const char* kScript = R"PY(
import json, sys, datetime
from unittest import mock
from botocore.auth import SigV4Auth, S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
r = json.loads(sys.argv[1])
fixed = datetime.datetime(2015, 8, 30, 12, 36, 0)
skip = {'authorization', 'x-amz-date', 'x-amz-security-token',
        'x-amz-content-sha256', 'content-length', 'accept', 'expect',
        'user-agent', 'host'}
headers = {k: v for k, v in r['headers'] if k.lower() not in skip}
req = AWSRequest(method=r['method'], url=r['url'],
                 data=r['body'].encode('latin-1'), headers=headers)
creds = Credentials('AKIDEXAMPLE', 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY',
                    'token/with+chars')
cls = S3SigV4Auth if r['service'] == 's3' else SigV4Auth
with mock.patch('botocore.auth.datetime') as dt:
    dt.datetime.utcnow.return_value = fixed
    dt.datetime.now.return_value = fixed
    cls(creds, r['service'], 'us-west-2').add_auth(req)
print(req.headers['Authorization'])
)PY";
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(services[i]);
    base::JsonWriter w;
    w.BeginObject();
    w.StringMember("service", services[i]);
    w.StringMember("method", got[i].method);
    w.StringMember("url", server.url() + got[i].target);
    w.Key("headers");
    w.BeginArray();
    for (const transport::HttpHeader& h : got[i].headers) {
      w.BeginArray();
      w.String(h.name);
      w.String(h.value);
      w.EndArray();
    }
    w.EndArray();
    // Bytes as latin-1 code points, so that Python gets them back exactly.
    std::string latin;
    for (unsigned char c : got[i].body) {
      if (c < 0x80) {
        latin.push_back(static_cast<char>(c));
      } else {
        latin.push_back(static_cast<char>(0xC0 | (c >> 6)));
        latin.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    w.StringMember("body", latin);
    w.EndObject();
    testing::Process py(kPython, {"-c", kScript, w.Finish().value()});
    ASSERT_EQ(py.Wait(), 0) << py.Stderr();
    std::string theirs = py.Stdout();
    while (!theirs.empty() && theirs.back() == '\n') theirs.pop_back();
    EXPECT_EQ(std::string(got[i].Header("Authorization")), theirs);
  }
}

TEST(ErrorTest, DecodesXmlJsonAndHeaderCodes) {
  struct Case {
    const char* name;
    transport::HttpResponse resp;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"s3 xml",
       {403, {}, "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
                 "<Message>Access Denied</Message></Error>"},
       "AccessDenied", "Access Denied"},
      {"json __type",
       {400, {}, "{\"__type\":\"com.amazonaws.logs#ThrottlingException\","
                 "\"message\":\"slow down\"}"},
       "ThrottlingException", "slow down"},
      {"header", {400, {{"x-amzn-ErrorType", "ExpiredTokenException:http://x"}}, ""},
       "ExpiredTokenException", ""},
      {"garbage", {500, {}, "<Error><Code>"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ApiError e = DecodeError(c.resp);
    EXPECT_EQ(e.status, c.resp.status);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(ClientTest, ErrorsNeverQuoteTheRequest) {
  HttpTestServer server([](const ReceivedRequest&) {
    return CannedResponse{
        .status = 403,
        .body = "<Error><Code>SignatureDoesNotMatch</Code><Message>no"
                "</Message></Error>"};
  });
  S3Client s3({.region = "r", .endpoint = server.url(),
               .credentials = StaticCredentials({"AKID", "SECRETKEY", "TOK"})},
              true);
  base::Error err = s3.Put(base::Context(), {.bucket = "b", .key = "k",
                                             .body = "x",
                                             .content_type = "text/plain"});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "S3 PutObject: HTTP 403 SignatureDoesNotMatch: no");
  ASSERT_NE(AsApiError(err), nullptr);
  EXPECT_EQ(AsApiError(err)->status, 403);
}

TEST(ClientTest, ObjectAddressing) {
  Config c{.region = "eu-west-1"};
  EXPECT_EQ(S3Client(c, false).ObjectURL("b", "p/q r"),
            "https://b.s3.eu-west-1.amazonaws.com/p/q%20r");
  EXPECT_EQ(S3Client(c, true).ObjectURL("b", "k"),
            "https://s3.eu-west-1.amazonaws.com/b/k");
  c.endpoint = "http://127.0.0.1:9/";
  EXPECT_EQ(S3Client(c, true).ObjectURL("b", "k"), "http://127.0.0.1:9/b/k");
  EXPECT_EQ(S3Client(c, false).ObjectURL("b", "k"), "http://b.127.0.0.1:9/k");
}

TEST(SqsClientTest, ReceiveExtendDeleteAndAttributesOnSigningFake) {
  testing::FakeClock clock;
  testutil::SqsFake fake({"AKQ", "SECRET/KEY", "TOK"}, "eu-west-1", &clock);
  Config config{.region = "eu-west-1",
                .endpoint = fake.Endpoint(),
                .credentials = StaticCredentials({"AKQ", "SECRET/KEY", "TOK"})};
  SqsClient sqs(config);
  base::Context ctx;
  const std::string url = fake.QueueUrl();
  const std::string first = fake.Add("one \"quoted\"\n");
  fake.Add("two");
  const ReceiveMessage recv{.queue_url = url, .max_messages = 10,
                            .visibility_timeout_s = 120, .wait_time_s = 20};
  base::Result<std::vector<ReceivedMessage>> got = sqs.Receive(ctx, recv);
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, first);
  EXPECT_EQ((*got)[0].body, "one \"quoted\"\n");
  EXPECT_FALSE((*got)[0].receipt_handle.empty());

  // Extended at 100 s, the first stays hidden past the receive's 120 s
  // while the second comes back.
  clock.Advance(std::chrono::seconds(100));
  ASSERT_TRUE(
      sqs.ChangeVisibility(ctx, url, (*got)[0].receipt_handle, 120).ok());
  clock.Advance(std::chrono::seconds(30));
  base::Result<std::vector<ReceivedMessage>> again = sqs.Receive(ctx, recv);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].body, "two");
  // The second's old handle no longer names it.
  EXPECT_FALSE(sqs.Delete(ctx, url, (*got)[1].receipt_handle).ok());
  ASSERT_TRUE(sqs.Delete(ctx, url, (*got)[0].receipt_handle).ok());
  ASSERT_TRUE(sqs.Delete(ctx, url, (*again)[0].receipt_handle).ok());
  EXPECT_EQ(fake.Deleted().size(), 2u);
  EXPECT_EQ(fake.Size(), 0u);

  base::Result<std::map<std::string, std::string>> attrs =
      sqs.GetQueueAttributes(ctx, url);
  ASSERT_TRUE(attrs.ok()) << attrs.error().message();
  EXPECT_EQ(attrs->at("ApproximateNumberOfMessages"), "0");
  base::Result<std::map<std::string, std::string>> missing =
      sqs.GetQueueAttributes(ctx, url + "-not");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(AsApiError(missing.error()), nullptr);
  EXPECT_EQ(AsApiError(missing.error())->code, "QueueDoesNotExist");

  // Another secret signs differently: refused, and no key in the text.
  config.credentials = StaticCredentials({"AKQ", "OTHER/SECRET", "TOK"});
  base::Result<std::vector<ReceivedMessage>> refused =
      SqsClient(config).Receive(ctx, recv);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(AsApiError(refused.error())->status, 403);
  for (const char* secret : {"OTHER", "SECRET", "TOK", "Signature="}) {
    EXPECT_EQ(refused.error().message().find(secret), std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(fake.Counts()["bad signature"], 1);
}

TEST(SqsClientTest, ReceiveAnswersDecodeLeniently) {
  struct Case {
    const char* name;
    const char* body;
    size_t messages;  // SIZE_MAX: an error
  };
  const Case cases[] = {
      {"empty body", "", 0},
      {"no messages member", "{}", 0},
      {"messages not a list", R"({"Messages":{}})", 0},
      {"entry without a handle is passed over",
       R"({"Messages":[{"MessageId":"a","Body":"x"},)"
       R"({"MessageId":"b","ReceiptHandle":"h","Body":"y"},7]})",
       1},
      {"not an object", "[]", SIZE_MAX},
      {"not JSON", "{", SIZE_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<ReceivedMessage>> got =
        DecodeReceiveMessage(c.body);
    if (c.messages == SIZE_MAX) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->size(), c.messages);
    }
  }
}

TEST(S3ClientTest, RangedReadsAndHeadBucketOnS3rver) {
  std::string why;
  auto s3rver = testutil::S3rver::Start("bkt", &why);
  if (s3rver == nullptr) GTEST_SKIP() << why;
  S3Client s3({.region = "us-east-1",
               .endpoint = s3rver->Endpoint(),
               .credentials = StaticCredentials({"S3RVER", "S3RVER", ""})},
              true);
  base::Context ctx;
  std::string body;
  for (int i = 0; i < 1000; ++i) body += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(s3.Put(ctx, {.bucket = "bkt", .key = "a b/c.log", .body = body,
                           .content_type = "text/plain",
                           .content_encoding = "gzip"})
                  .ok());
  struct Case {
    const char* key;
    size_t range;
    std::string want;
    const char* encoding;
  };
  const Case cases[] = {
      {"a b/c.log", 1000, body, "gzip"},      // several ranges, last short
      {"a b/c.log", body.size(), body, "gzip"},  // exactly one
      {"a b/c.log", kObjectRange, body, "gzip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.range));
    base::Result<std::unique_ptr<ObjectReader>> r =
        s3.Open(ctx, "bkt", c.key, "", c.range);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ((*r)->content_encoding(), c.encoding);
    EXPECT_EQ((*r)->size(), c.want.size());
    base::Result<std::string> all = base::ReadAtMost(**r, 1 << 20);
    ASSERT_TRUE(all.ok()) << all.error().message();
    EXPECT_EQ(*all, c.want);
  }
  base::Result<std::unique_ptr<ObjectReader>> missing =
      s3.Open(ctx, "bkt", "nope");
  ASSERT_FALSE(missing.ok());
  ASSERT_NE(AsApiError(missing.error()), nullptr);
  EXPECT_EQ(AsApiError(missing.error())->code, "NoSuchKey");

  EXPECT_TRUE(s3.HeadBucket(ctx, "bkt").ok());
  base::Error head = s3.HeadBucket(ctx, "other");
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(AsApiError(head)->status, 404);
}

// An object replaced between two ranges fails the read rather than
// joining two versions; a server that ignores ranges is read whole; an
// empty object, which has no first byte to give, reads as empty.
TEST(S3ClientTest, RangeAnswersThatCannotBeJoined) {
  std::atomic<int> calls{0};
  HttpTestServer server([&](const ReceivedRequest& req) {
    if (std::string(req.target) == "/b/whole") {
      return CannedResponse{.status = 200, .body = "all of it"};
    }
    if (std::string(req.target) == "/b/empty") {
      return CannedResponse{
          .status = 416, .body = "<Error><Code>InvalidRange</Code></Error>"};
    }
    if (++calls == 1) {
      return CannedResponse{.status = 206,
                            .headers = {{"ETag", "\"v1\""},
                                        {"Content-Range", "bytes 0-3/8"}},
                            .body = "abcd"};
    }
    EXPECT_EQ(req.Header("If-Match"), "\"v1\"");
    return CannedResponse{
        .status = 412,
        .body = "<Error><Code>PreconditionFailed</Code></Error>"};
  });
  S3Client s3({.region = "r", .endpoint = server.url(),
               .credentials = StaticCredentials({"A", "B", ""})},
              true);
  base::Result<std::unique_ptr<ObjectReader>> r =
      s3.Open(base::Context(), "b", "k", "v 1", 4);
  ASSERT_TRUE(r.ok()) << r.error().message();
  base::Result<std::string> all = base::ReadAtMost(**r, 100);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(AsApiError(all.error())->code, "PreconditionFailed");
  EXPECT_EQ(server.requests()[0].target, "/b/k?versionId=v%201");

  r = s3.Open(base::Context(), "b", "whole", "", 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::ReadAtMost(**r, 100).value(), "all of it");
  r = s3.Open(base::Context(), "b", "empty", "", 100);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->size(), 0u);
  EXPECT_EQ(base::ReadAtMost(**r, 100).value(), "");
}

TEST(CredentialsTest, ChainSearchesEnvironmentThenSharedFile) {
  const std::string dir = ::testing::TempDir();
  const std::string file = dir + "/aws_credentials";
  ASSERT_TRUE(base::AtomicFile(base::Env::Default(), file,
                               "[default]\naws_access_key_id = D\n"
                               "aws_secret_access_key = DS\n"
                               "[other]\naws_access_key_id=O\n"
                               "aws_secret_access_key=OS\n"
                               "aws_session_token=OT\n")
                  .ok());
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* key;  // nullptr: none found
  };
  const Case cases[] = {
      {"environment wins",
       {{"AWS_ACCESS_KEY_ID", "E"}, {"AWS_SECRET_ACCESS_KEY", "ES"},
        {"AWS_SHARED_CREDENTIALS_FILE", file}},
       "E"},
      {"file default profile", {{"AWS_SHARED_CREDENTIALS_FILE", file}}, "D"},
      {"file named profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "other"}},
       "O"},
      {"key without secret", {{"AWS_ACCESS_KEY_ID", "E"}}, nullptr},
      {"missing profile",
       {{"AWS_SHARED_CREDENTIALS_FILE", file}, {"AWS_PROFILE", "x"}},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CredentialSource chain = DefaultChain([&](const std::string& k) {
      auto it = c.env.find(k);
      return it == c.env.end() ? std::string() : it->second;
    });
    base::Result<Credentials> got = chain(base::Context());
    if (c.key == nullptr) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value().access_key_id, c.key);
    }
  }
}

}  // namespace
}  // namespace quorvane::aws
