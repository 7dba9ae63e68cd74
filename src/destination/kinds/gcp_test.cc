// The Google kinds against the in-process fake of the three services:
// Pub/Sub messages and their failures, Cloud Storage objects and the cloud
// error rule, Cloud Logging entries, writes and limits, the read-only
// probes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/cloud/platform.h"
#include "src/destination/cloud_family.h"
#include "src/destination/error.h"
#include "src/destination/kinds/broker_test_util.h"
#include "src/destination/kinds/gcp_stackdriver_logs.h"
#include "src/destination/sender.h"
#include "src/gcp/testutil/fake_google.h"
#include "src/point/kvs.h"
#include "src/point/point_pb.h"

namespace quorvane::destination {
namespace {

using gcp::testutil::FakeGoogle;

// The fake's Pub/Sub root for the test's duration; the platform is left
// without any default credentials, as tests keep it.
class GcpKindsTest : public ::testing::Test {
 protected:
  // `google_` is a member and thus constructed before this body runs, so its URL is available. The
  // setting is process-wide.
  GcpKindsTest() { cloud::SetPlatform({.pubsub_url = google_.url()}); }
  // The body runs before members are destroyed, so the platform stops naming the fake's URL while
  // the fake still exists.
  ~GcpKindsTest() override { cloud::SetPlatform({}); }

  // Builds a sender aimed at the fake, adding what the given config leaves out. Returns null after
  // recording a test failure if the sender cannot be created.
  std::shared_ptr<Sender> NewSender(const std::string& type,
                                    std::string config,
                                    const std::string& token = "") {
    model::Destination d;
    d.id = "g1";
    d.name = "google";
    d.type = type;
    d.token = token;
    base::json::Value v = base::json::Parse(config).value();
    // Tests for presence, not content: an explicit empty credentials_json is kept, which the
    // credential failure test needs. A token also suppresses the fake's credentials, so that the
    // token itself is used.
    if (v.Find("credentials_json") == nullptr && token.empty()) {
      v.Set("credentials_json", base::json::Value(google_.CredentialsJSON()));
    }
    // Pub/Sub takes its root from the platform set in the constructor; the other two kinds take
    // theirs from the config.
    if (type != "gcp_pubsub") v.Set("endpoint", base::json::Value(google_.url()));
    d.config = std::move(v);
    auto s = Sender::New(nullptr, d);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(s).value() : nullptr;
  }

  FakeGoogle google_;
};

// Makes one point from each inner vector and marshals them as a protobuf body. The fixed
// nanosecond time is what the timestamp expectation in the logging test is worked out from.
std::string LogBody(const std::vector<std::vector<point::Field>>& kvs) {
  point::PBPoints pbs;
  for (const auto& fields : kvs) {
    point::PBPoint pb;
    pb.name = "log";
    pb.fields = fields;
    pb.time = 1700000000123456789;
    pbs.arr.push_back(std::move(pb));
  }
  return std::move(pbs.Marshal()).value();
}

// NewKV makes an ordinary field; setting the flag turns it into a tag, which Severity treats
// differently.
point::Field Tag(std::string k, std::string v) {
  point::Field f = point::NewKV(std::move(k), std::move(v));
  f.is_tag = true;
  return f;
}

TEST_F(GcpKindsTest, PubsubPublishesOneMessagePerPoint) {
  google_.AddTopic("proj", "t");
  auto sender = NewSender("gcp_pubsub", R"({"project":"proj","topic":"t"})");
  SendResult r = sender->Send(base::Context(), "metric", CountingBody(3));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The kind's own Send returns status 0, so the 204 seen here comes from the layers above it.
  EXPECT_EQ(r.status, 204);
  std::vector<FakeGoogle::Published> got = google_.published();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].topic, "projects/proj/topics/t");
    EXPECT_EQ(got[i].attributes.size(), 2u);
    EXPECT_EQ(got[i].attributes.at("category"), "metric");
    EXPECT_EQ(got[i].attributes.at("measurement"), "cpu");
    // Exactly one newline per message shows that each carries a single ndjson record and not the
    // whole batch.
    EXPECT_EQ(std::count(got[i].data.begin(), got[i].data.end(), '\n'), 1);
    // The counter in the data matches the index, so the messages also keep the order of the
    // points.
    EXPECT_NE(got[i].data.find("\"n\":" + std::to_string(i)), std::string::npos)
        << got[i].data;
  }
  // One access token served all three messages.
  EXPECT_EQ(google_.token_requests(), 1);

  // Refusals go back unchanged and are retried: a missing topic, access
  // denied, a full quota.
  auto missing = NewSender("gcp_pubsub", R"({"project":"proj","topic":"no"})");
  r = missing->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_FALSE(r.error.ok());
  // A null AsError means the failure carries no destination classification, neither permanent nor
  // authentication.
  EXPECT_EQ(AsError(r.error), nullptr) << r.error.message();
  // Makes the fake answer with this status from here on; the topic itself still exists, so the 403
  // is the only cause of failure.
  google_.FailWith(403);
  r = sender->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_FALSE(r.error.ok());
  EXPECT_EQ(AsError(r.error), nullptr) << r.error.message();
}

TEST_F(GcpKindsTest, StorageObjectsAndErrorClasses) {
  google_.AddBucket("bkt");
  auto plain = NewSender("gcp_cloud_storage", R"({"bucket":"bkt"})");
  SendResult r = plain->Send(base::Context(), "metric", CountingBody(2));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  auto zipped = NewSender("gcp_cloud_storage",
                          R"({"bucket":"bkt","compression":"gzip",)"
                          R"("encoding":"line_protocol"})");
  r = zipped->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  std::vector<FakeGoogle::Object> objects = google_.objects();
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_TRUE(objects[0].name.starts_with("quorvane/metric/qv_"));
  // The object name has 20 characters between "qv_" and the extension: 26 characters of fixed text
  // plus 20 make 46.
  EXPECT_EQ(objects[0].name.size(),
            std::string("quorvane/metric/qv_.ndjson").size() + 20);
  EXPECT_EQ(objects[0].content_type, "application/x-ndjson");
  // With no compression key in the config the object is stored uncompressed, although the kind's
  // descriptor lists gzip for that setting.
  EXPECT_EQ(objects[0].content_encoding, "");
  EXPECT_EQ(std::count(objects[0].body.begin(), objects[0].body.end(), '\n'), 2);
  EXPECT_TRUE(objects[1].name.ends_with(".lp.gz")) << objects[1].name;
  EXPECT_EQ(objects[1].content_encoding, "gzip");
  // These two bytes open every gzip stream, so the body really is compressed and not merely
  // labelled so.
  EXPECT_EQ(objects[1].body.substr(0, 2), "\x1f\x8b");

  struct Case {
    int status;
    bool permanent;
    bool auth;
  };
  // Covers the three outcomes: 404 and 400 are permanent, 403 and 401 are authentication failures,
  // and 429 and 503 set neither flag.
  for (const Case& c : {Case{404, true, false}, Case{403, false, true},
                        Case{401, false, true}, Case{429, false, false},
                        Case{503, false, false}, Case{400, true, false}}) {
    SCOPED_TRACE(c.status);
    google_.FailWith(c.status);
    r = plain->Send(base::Context(), "metric", CountingBody(1));
    const Error* e = AsError(r.error);
    ASSERT_NE(e, nullptr) << r.error.message();
    // The message is the same for every status; only the two flags tell the cases apart.
    EXPECT_EQ(e->message, kCloudNotConfirmed);
    EXPECT_EQ(e->permanent, c.permanent);
    EXPECT_EQ(e->auth, c.auth);
  }
  // Clears the forced status, so that the next failure comes from the missing bucket and not from
  // the loop's last case.
  google_.FailWith(0);
  // A bucket that does not exist is the service's 404: permanent.
  auto missing = NewSender("gcp_cloud_storage", R"({"bucket":"none"})");
  r = missing->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_NE(AsError(r.error), nullptr);
  EXPECT_TRUE(AsError(r.error)->permanent);

  // The destination's token goes out as it is, and the fake refuses it.
  auto fixed = NewSender("gcp_cloud_storage", R"({"bucket":"bkt"})", "tok-1");
  // The bucket exists, so the refusal can only come from the token. NewSender added no credentials
  // because a token was given.
  r = fixed->Send(base::Context(), "metric", CountingBody(1));
  ASSERT_NE(AsError(r.error), nullptr);
  EXPECT_TRUE(AsError(r.error)->auth);
  // Reads the last request the fake received, which is the insert that was just refused.
  EXPECT_EQ(google_.requests().back().Header("Authorization"), "Bearer tok-1");
}

TEST_F(GcpKindsTest, CredentialFailuresAreRetriedAndNothingIsSent) {
  // Inside the raw string the backslashes survive, so JSON parsing turns the first
  // credentials_json into the text {"type":"x"}. The second is present but empty, and NewSender
  // leaves both alone.
  for (const char* config :
       {R"({"bucket":"bkt","credentials_json":"{\"type\":\"x\"}"})",
        // No credentials and no default chain on this worker.
        R"({"bucket":"bkt","credentials_json":""})"}) {
    SCOPED_TRACE(config);
    auto sender = NewSender("gcp_cloud_storage", config);
    SendResult r = sender->Send(base::Context(), "metric", CountingBody(1));
    const Error* e = AsError(r.error);
    // The error is classified, unlike a Pub/Sub one, but with both flags false: bad credentials
    // found before any request do not count as the service's refusal.
    ASSERT_NE(e, nullptr) << r.error.message();
    EXPECT_FALSE(e->permanent);
    EXPECT_FALSE(e->auth);
  }
  // The failure arises while the connection is built, so the fake sees no request at all.
  EXPECT_TRUE(google_.requests().empty());
}

TEST_F(GcpKindsTest, LoggingEntriesWritesAndLimits) {
  auto sender = NewSender("gcp_stackdriver_logs",
                          R"({"project":"proj","log_id":"a/b"})");
  SendResult r = sender->Send(
      base::Context(), "logging",
      LogBody({{Tag("status", "warn"), Tag("host", "h1"),
                point::NewKV("message", std::string("hello"))}}));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // The fake's list of writes grows over the whole test; the later counts are cumulative.
  std::vector<std::string> writes = google_.log_writes();
  ASSERT_EQ(writes.size(), 1u);
  base::json::Value doc = base::json::Parse(writes[0]).value();
  EXPECT_EQ(doc.Find("logName")->string_value(), "projects/proj/logs/a%2Fb");
  // The member must be present and false, not merely absent.
  ASSERT_NE(doc.Find("partialSuccess"), nullptr);
  EXPECT_FALSE(doc.Find("partialSuccess")->bool_value());
  // Compares whole JSON values, so an extra label or member in the resource would fail as well.
  EXPECT_EQ(base::json::Parse(R"({"labels":{"project_id":"proj"},"type":"global"})")
                .value(),
            *doc.Find("resource"));
  const base::json::Value& entry = doc.Find("entries")->array()[0];
  // The lower-case tag "warn" passes through upper-casing and the short-form mapping.
  EXPECT_EQ(entry.Find("severity")->string_value(), "WARNING");
  // 1,700,000,000 seconds is 2023-11-14T22:13:20Z, and the remaining 123,456,789 nanoseconds must
  // all survive as the fraction.
  EXPECT_EQ(entry.Find("timestamp")->string_value(),
            "2023-11-14T22:13:20.123456789Z");
  EXPECT_EQ(entry.Find("labels")->Find("host")->string_value(), "h1");
  EXPECT_EQ(entry.Find("jsonPayload")->Find("fields")->Find("message")
                ->string_value(),
            "hello");

  // 1,001 small entries: two writes.
  r = sender->Send(base::Context(), "logging",
                   LogBody(std::vector<std::vector<point::Field>>(
                       1001, {point::NewKV("message", std::string("m"))})));
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  // One earlier write plus two for this batch: 1,000 entries and then the last one.
  EXPECT_EQ(google_.log_writes().size(), 3u);

  // An entry over 256 KiB fails the branch before anything is written.
  r = sender->Send(
      base::Context(), "logging",
      LogBody({{point::NewKV("message", std::string("ok"))},
               {point::NewKV("message", std::string(262144, 'x'))}}));
  const Error* e = AsError(r.error);
  ASSERT_NE(e, nullptr) << r.error.message();
  EXPECT_EQ(e->message, "Cloud Logging 单条日志超过 256 KiB");
  EXPECT_TRUE(e->permanent);
  // The valid "ok" point stands before the oversized one, so an unchanged count shows that it was
  // not written ahead of the check.
  EXPECT_EQ(google_.log_writes().size(), 3u);

  // A resource of its own keeps its labels, without the project.
  auto own = NewSender("gcp_stackdriver_logs",
                       R"({"project":"proj","log_id":"x","resource_type":"k8s",)"
                       R"("resource_labels":{"project_id":"mine","zone":"z"}})");
  ASSERT_TRUE(own->Send(base::Context(), "logging",
                        LogBody({{point::NewKV("message", std::string("m"))}}))
                  .error.ok());
  // Takes the last write, since those of the earlier sends are still in the list.
  doc = base::json::Parse(google_.log_writes().back()).value();
  EXPECT_EQ(base::json::Parse(R"({"labels":{"project_id":"mine","zone":"z"},)"
                              R"("type":"k8s"})")
                .value(),
            *doc.Find("resource"));
}

// Calls Severity directly on hand-built points, without a sender or the fake.
TEST_F(GcpKindsTest, LoggingSeverity) {
  struct Case {
    const char* name;
    std::vector<point::Field> kvs;
    const char* want;
  };
  const Case cases[] = {
      {"warn tag", {Tag("status", "warn")}, "WARNING"},
      {"err tag", {Tag("status", "err")}, "ERROR"},
      {"unknown", {Tag("status", "loud")}, "DEFAULT"},
      {"none", {}, "DEFAULT"},
      {"field only", {point::NewKV("status", std::string("notice"))}, "NOTICE"},
      {"field before tag wins",
       {point::NewKV("status", std::string("debug")), Tag("status", "info")},
       "DEBUG"},
      {"number field keeps the tag",
       {point::NewKV("status", int64_t{3}), Tag("status", "alert")},
       "ALERT"},
  };
  // The order inside `kvs` matters: in both mixed cases the field stands before the tag, so the
  // second pass of Severity meets it first.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    point::Point pt;
    pt.KVs() = c.kvs;
    EXPECT_EQ(kinds::gcp_stackdriver_logs::Severity(pt), c.want);
  }
}

TEST_F(GcpKindsTest, ProbesCheckTheResourceReadOnly) {
  google_.AddTopic("proj", "t");
  google_.AddBucket("bkt");
  // Registers a log by project alone. The "gcp_stackdriver_logs" cases therefore differ in
  // project, and the log id "l" plays no part in the result.
  google_.AddLog("proj");
  struct Case {
    const char* type;
    const char* config;
    bool ok;
  };
  const Case cases[] = {
      {"gcp_pubsub", R"({"project":"proj","topic":"t"})", true},
      {"gcp_pubsub", R"({"project":"proj","topic":"gone"})", false},
      {"gcp_cloud_storage", R"({"bucket":"bkt"})", true},
      {"gcp_cloud_storage", R"({"bucket":"gone"})", false},
      {"gcp_stackdriver_logs", R"({"project":"proj","log_id":"l"})", true},
      {"gcp_stackdriver_logs", R"({"project":"other","log_id":"l"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.config);
    auto sender = NewSender(c.type, c.config);
    // Probes with the sender's own destination, so the credentials and endpoint filled in by
    // NewSender apply here too.
    base::Error err =
        ProbeCloud(base::Context(), sender->destination(), *sender->http());
    EXPECT_EQ(err.ok(), c.ok) << err.message();
  }
  // Nothing was written by any probe.
  EXPECT_TRUE(google_.published().empty());
  EXPECT_TRUE(google_.objects().empty());
  EXPECT_TRUE(google_.log_writes().empty());
}

}  // namespace
}  // namespace quorvane::destination
