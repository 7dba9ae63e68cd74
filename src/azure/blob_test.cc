/*
 * Tests the blob client in two ways: URL building and input checks without a network, then signed
 * calls against a local Azurite. The second test is skipped when the emulator cannot be started.
 */
#include "src/azure/blob.h"

#include <gtest/gtest.h>

#include <string>

#include "src/azure/testutil/azurite.h"

namespace quorvane::azure {
namespace {

TEST(BlobClientTest, SasTokenFollowsTheRequestsOwnQuery) {
  auto c = BlobClient::New(
      {.service_url = "https://acct.blob.example/?sv=1&sr=c&sig=abc"});
  ASSERT_TRUE(c.ok());
  // The slash before "?" in the service URL must not double up with the one in "/box", and the SAS
  // parameters are joined with "&" after the call's own.
  EXPECT_EQ(c.value()->URLFor("/box", "restype=container"),
            "https://acct.blob.example/box?restype=container&sv=1&sr=c&sig=abc");
  EXPECT_FALSE(BlobClient::New({.service_url = "ftp://x/"}).ok());
  EXPECT_FALSE(NewSharedKey("a", "not base64!").ok());
  EXPECT_FALSE(NewSharedKey("a", "").ok());
}

// The emulator checks Shared Key signatures as the service does.
TEST(BlobClientTest, SharedKeyUploadOnAzurite) {
  std::string why;
  std::unique_ptr<testutil::Azurite> azurite = testutil::Azurite::Start(&why);
  if (azurite == nullptr) GTEST_SKIP() << why;
  ASSERT_TRUE(azurite->CreateContainer("box").ok());
  base::Context ctx;

  auto good = BlobClient::New(
      {.service_url = azurite->ServiceURL(),
       .shared_key = NewSharedKey(testutil::kAccount, testutil::kAccountKey)
                         .value()});
  ASSERT_TRUE(good.ok());
  // The slash and the space in the name exercise path escaping: the signed path must match the one
  // sent.
  base::Error err = good.value()->UploadBlockBlob(
      ctx, {.container = "box", .name = "a/b c.ndjson", .body = "{}\n",
            .content_type = "application/x-ndjson", .content_encoding = ""});
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(good.value()->GetContainerProperties(ctx, "box").ok());
  base::Result<std::vector<std::string>> names =
      good.value()->ListBlobs(ctx, "box", 1);
  ASSERT_TRUE(names.ok()) << names.error().message();
  // The name comes back unescaped, as it was given.
  EXPECT_EQ(names.value(), std::vector<std::string>{"a/b c.ndjson"});
  base::Error missing = good.value()->GetContainerProperties(ctx, "nobox");
  ASSERT_NE(AsResponseError(missing), nullptr);
  EXPECT_EQ(AsResponseError(missing)->status, 404);

  // This key is valid Base64, so NewSharedKey accepts it and the refusal has to come from the
  // emulator's signature check.
  auto bad = BlobClient::New(
      {.service_url = azurite->ServiceURL(),
       .shared_key =
           NewSharedKey(testutil::kAccount, "d3Jvbmcga2V5").value()});
  err = bad.value()->UploadBlockBlob(
      ctx, {.container = "box", .name = "x", .body = "x",
            .content_type = "text/plain", .content_encoding = ""});
  ASSERT_NE(AsResponseError(err), nullptr);
  EXPECT_EQ(AsResponseError(err)->status, 403);
  // "SharedKey" begins the Authorization value, so finding it would mean that the header had
  // leaked into the error text.
  EXPECT_EQ(err.message().find("SharedKey"), std::string::npos)
      << err.message();
}

}  // namespace
}  // namespace quorvane::azure
