// Flows whose destinations are a Pub/Sub topic and a Cloud Storage bucket
// of the in-process Google fake, configured through the management API of
// the running service with a service account whose token endpoint is the
// fake's: what is pushed lands as one message per record and one object
// per branch.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/base/json_writer.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/gcp/client.h"
#include "src/gcp/testutil/fake_google.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;

// Sends the same two-record JSON array to the flow's ingest path until the listener answers 200 or
// 204, for up to 60 seconds. A flow that has just been published isn't served until the worker
// picks it up, so early refusals and transport errors are both treated as "try again". True means
// the input was accepted, not delivered, so callers must still wait for the destination.
bool Push(const InProcessService& service, const std::string& flow) {
  testing::HttpClient ingest("http://" + service.options().ingest_listen);
  return testing::PollUntil(
      [&] {
        base::Result<testing::HttpResponse> r =
            ingest.Do({"POST",
                       "/ingest/" + flow,
                       {{"Authorization", "Bearer push-token"},
                        {"Content-Type", "application/json"}},
                       R"([{"message":"hello"},{"message":"world"}])"});
        if (r.ok() && (r->status == 200 || r->status == 204)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return false;
      },
      seconds(60));
}

// A destination record whose config holds `members` and the credentials.
std::string Destination(const std::string& name, const std::string& type,
                        const std::string& members,
                        const std::string& credentials) {
  // The credentials are themselves JSON text, so the writer turns them into one quoted and escaped
  // JSON string: {"a":1} becomes "{\"a\":1}".
  base::JsonWriter w;
  w.String(credentials);
  // Everything except the credentials is spliced in raw, so name and type must need no escaping.
  // The members must be a non-empty list without a trailing comma, because a comma and
  // credentials_json follow directly. The writer's text already carries its own quotes, and the
  // final braces close config and then the record.
  return R"({"name":")" + name + R"(","type":")" + type + R"(","config":{)" +
         members + R"(,"credentials_json":)" + w.str() + "}}";
}

TEST(GcpDeliveryTest, PushedRecordsLandInPubsubAndCloudStorage) {
  // Declared before the service so that it is destroyed after it: the running flows keep a live
  // endpoint until the service has gone.
  gcp::testutil::FakeGoogle google;
  google.AddTopic("proj", "events");
  google.AddBucket("landing");

  testing::TempDir dir;
  InProcessService service(dir.Join("data"), google.url());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/topic",
             Destination("topic", "gcp_pubsub",
                         R"("project":"proj","topic":"events")",
                         google.CredentialsJSON()));
  console.Ok("PUT", "/api/v1/destinations/bucket",
             Destination("bucket", "gcp_cloud_storage",
                         R"("bucket":"landing","compression":"none",)"
                         R"("endpoint":")" + google.url() + "\"",
                         google.CredentialsJSON()));
  // One flow goes to each destination: orders to the topic, audit to the bucket. The name is
  // wrapped in std::string for the choice because comparing two char pointers with == would
  // compare addresses, not text.
  for (const char* flow : {"orders", "audit"}) {
    console.Ok("PUT", std::string("/api/v1/flows/") + flow,
               std::string(R"({"name":")") + flow +
                   R"(","source":{"type":"http_server","config":)"
                   R"({"token":"push-token"}},"destination_id":")" +
                   (std::string(flow) == "orders" ? "topic" : "bucket") +
                   R"("})");
    console.Ok("POST", std::string("/api/v1/flows/") + flow + "/publish");
  }
  ASSERT_TRUE(Push(service, "orders"));
  ASSERT_TRUE(Push(service, "audit"));

  // Acceptance at the listener comes before delivery, so both destinations are polled together.
  // The wait ends at two or more messages, and the exact counts are asserted afterwards, so a
  // surplus message shows up as a wrong count and not as a timeout.
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        return google.published().size() >= 2 && !google.objects().empty();
      },
      seconds(60)))
      << service.log().Text();
  std::vector<gcp::testutil::FakeGoogle::Published> messages =
      google.published();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_NE(messages[0].data.find("hello"), std::string::npos)
      << messages[0].data;
  EXPECT_NE(messages[1].data.find("world"), std::string::npos);
  // The map's at() throws when the key is missing, so a message without a category attribute also
  // fails the test.
  EXPECT_EQ(messages[0].attributes.at("category"), "logging");

  std::vector<gcp::testutil::FakeGoogle::Object> objects = google.objects();
  // The same two-record push that became two messages on the topic must become a single object
  // here, with both records in its body.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].bucket, "landing");
  EXPECT_TRUE(objects[0].name.starts_with("quorvane/logging/qv_"))
      << objects[0].name;
  EXPECT_TRUE(objects[0].name.ends_with(".ndjson")) << objects[0].name;
  // The plain text search works because the destination was configured with compression "none"; a
  // compressed body would not show the words.
  EXPECT_NE(objects[0].body.find("hello"), std::string::npos);
  EXPECT_NE(objects[0].body.find("world"), std::string::npos);

  // The credentials text never reaches the log.
  EXPECT_EQ(service.log().Text().find("PRIVATE KEY"), std::string::npos);
}

// A flow that consumes a Pub/Sub subscription and publishes to another
// topic: each message is stored, acknowledged and delivered.
TEST(GcpDeliveryTest, ConsumedMessagesAreAcknowledgedAndDelivered) {
  gcp::testutil::FakeGoogle google;
  google.AddTopic("proj", "in");
  // The subscription has to exist before the message is published, since Pub/Sub hands a
  // subscription only what is published after its creation.
  google.AddSubscription("proj", "in-sub", "in");
  google.AddTopic("proj", "out");

  testing::TempDir dir;
  InProcessService service(dir.Join("data"), google.url());
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/out",
             Destination("out", "gcp_pubsub",
                         R"("project":"proj","topic":"out")",
                         google.CredentialsJSON()));
  // The source takes the credentials in the same form as a destination does, as JSON text inside a
  // JSON string, so they are quoted here before being spliced into the flow.
  base::JsonWriter creds;
  creds.String(google.CredentialsJSON());
  console.Ok("PUT", "/api/v1/flows/relay",
             R"({"name":"relay","source":{"type":"gcp_pubsub","config":{)"
             R"("project":"proj","subscription":"in-sub","credentials_json":)" +
                 creds.str() + R"(}},"destination_id":"out"})");
  console.Ok("POST", "/api/v1/flows/relay/publish");

  // The test plays the outside publisher with its own client and the same service account. It
  // needs no wait for the flow to start: the subscription holds the message until a consumer
  // acknowledges it.
  gcp::PubsubClient client(
      {.base_url = google.url(),
       .token = gcp::NewTokenSource(
           gcp::ParseCredentials(google.CredentialsJSON()).value(),
           std::string(gcp::kScopePubsub))});
  const std::vector<gcp::Message> in = {{R"({"message":"relayed"})", {}}};
  ASSERT_TRUE(client.Publish(base::Context(), "proj", "in", in).ok());

  // The topic is matched by its full resource name, so that the test's own message to "in" can't
  // be mistaken for the flow's delivery to "out".
  auto out = [&] {
    std::vector<gcp::testutil::FakeGoogle::Published> got;
    for (auto& p : google.published()) {
      if (p.topic == "projects/proj/topics/out") got.push_back(p);
    }
    return got;
  };
  // Both conditions are needed: a delivered message could still be unacknowledged, and an
  // acknowledged one could still be on its way to the output topic.
  ASSERT_TRUE(testing::PollUntil(
      [&] { return !out().empty() && google.unacked("proj", "in-sub") == 0; },
      seconds(60)))
      << service.log().Text();
  EXPECT_NE(out()[0].data.find("relayed"), std::string::npos) << out()[0].data;
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
