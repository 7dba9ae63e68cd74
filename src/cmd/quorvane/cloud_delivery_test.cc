// Flows whose destinations are an S3 bucket (npm s3rver) and an Azure blob
// container (npm azurite), configured through the management API of the
// running service: what is pushed lands as one object per branch.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "src/aws/testutil/s3rver.h"
#include "src/azure/blob.h"
#include "src/azure/testutil/azurite.h"
#include "src/cmd/quorvane/entry_test_util.h"
#include "src/testing/http_client.h"
#include "src/testing/poll.h"
#include "src/testing/temp_dir.h"

namespace quorvane::cmd::quorvane {
namespace {

using std::chrono::seconds;

// Pushes two records to `flow` until the worker, which takes the flow at
// its next sync, accepts them.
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

TEST(CloudDeliveryTest, PushedRecordsLandInS3AndAzureBlob) {
  std::string why;
  auto s3 = aws::testutil::S3rver::Start("landing", &why);
  if (s3 == nullptr) GTEST_SKIP() << why;
  auto azurite = azure::testutil::Azurite::Start(&why);
  if (azurite == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(azurite->CreateContainer("landing").ok());

  testing::TempDir dir;
  InProcessService service(dir.Join("data"));
  ASSERT_TRUE(service.WaitStarted()) << service.log().Text();
  Console console(service.options().admin_listen);
  ASSERT_TRUE(console.Login());
  console.Ok("PUT", "/api/v1/destinations/bucket",
             R"({"name":"bucket","type":"aws_s3","config":{)"
             R"("region":"us-east-1","bucket":"landing","force_path_style":true,)"
             R"("access_key":"S3RVER","secret_key":"S3RVER","compression":"none",)"
             R"("endpoint":")" + s3->Endpoint() + R"("}})");
  console.Ok("PUT", "/api/v1/destinations/blobs",
             R"({"name":"blobs","type":"azure_blob","config":{"url":")" +
                 azurite->ServiceURL() +
                 R"(","container":"landing","auth_mode":"shared_key",)"
                 R"("account_name":"devstoreaccount1","account_secret":")" +
                 std::string(azure::testutil::kAccountKey) +
                 R"(","compression":"none","encoding":"text"}})");
  for (const char* flow : {"orders", "audit"}) {
    console.Ok("PUT", std::string("/api/v1/flows/") + flow,
               std::string(R"({"name":")") + flow +
                   R"(","source":{"type":"http_server","config":)"
                   R"({"token":"push-token"}},"destination_id":")" +
                   (std::string(flow) == "orders" ? "bucket" : "blobs") +
                   R"("})");
    console.Ok("POST", std::string("/api/v1/flows/") + flow + "/publish");
  }
  ASSERT_TRUE(Push(service, "orders"));
  ASSERT_TRUE(Push(service, "audit"));

  std::vector<aws::testutil::StoredObject> objects;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        // s3rver writes the object's file before it fills it.
        objects = s3->Objects("landing");
        return !objects.empty() &&
               objects[0].body.find("world") != std::string::npos;
      },
      seconds(60)))
      << service.log().Text();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_TRUE(objects[0].key.starts_with("quorvane/logging/qv_"))
      << objects[0].key;
  EXPECT_TRUE(objects[0].key.ends_with(".ndjson")) << objects[0].key;
  EXPECT_NE(objects[0].body.find("hello"), std::string::npos) << objects[0].body;
  EXPECT_NE(objects[0].body.find("world"), std::string::npos);

  auto blobs = azure::BlobClient::New(
      {.service_url = azurite->ServiceURL(),
       .shared_key = azure::NewSharedKey(azure::testutil::kAccount,
                                         azure::testutil::kAccountKey)
                         .value()});
  ASSERT_TRUE(blobs.ok());
  std::vector<std::string> names;
  ASSERT_TRUE(testing::PollUntil(
      [&] {
        auto listed = blobs.value()->ListBlobs(base::Context(), "landing", 5);
        if (listed.ok()) names = listed.value();
        return !names.empty();
      },
      seconds(60)))
      << service.log().Text();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("quorvane/logging/qv_")) << names[0];
  EXPECT_TRUE(names[0].ends_with(".log")) << names[0];
}

}  // namespace
}  // namespace quorvane::cmd::quorvane
