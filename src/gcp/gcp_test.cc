#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "src/base/json/parse.h"
#include "src/base/strconv.h"
#include "src/base/url.h"
#include "src/gcp/auth.h"
#include "src/gcp/client.h"
#include "src/gcp/testutil/fake_google.h"
#include "src/testing/temp_dir.h"
#include "src/transport/testutil/http_test_util.h"

namespace quorvane::gcp {
namespace {

using testutil::FakeGoogle;
using transport::testutil::CannedResponse;
using transport::testutil::HttpTestServer;
using transport::testutil::ReceivedRequest;

std::string FromBase64URL(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s += '=';
  return base::Base64Decode(s).value();
}

// RFC 7515, appendix A.2: the JWS signing input and its RS256 signature
// under the appendix's key (testutil::kTestKeyPem).
TEST(GcpAuthTest, Rs256ReproducesThePublishedSignature) {
  const std::string input =
      "eyJhbGciOiJSUzI1NiJ9."
      "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFt"
      "cGxlLmNvbS9pc19yb290Ijp0cnVlfQ";
  const std::string expected =
      "cC4hiUPoj9Eetdgtv3hF80EGrhuB__dzERat0XF9g2VtQgr9PJbu3XOiZj5RZmh7"
      "AAuHIm4Bh-0Qc_lF5YKt_O8W2Fp5jujGbds9uJdbF9CUAr7t1dnZcAcQjbKBYNX4"
      "BAynRFdiuB--f_nZLgrnbyTyWzO75vRK5h6xBArLIARNPvkSjtQBMHlb1L07Qe7K"
      "0GarZRmB_eSN9383LcOLn6_dO--xi12jzDwusC-eOkHWEsqtFZESc6BfI7noOPqv"
      "hJ1phCnvWh6IeYI2w9QOYEUipUTI8np6LbgGY9Fs98rqVt5AXLIhWkWywlVmtVrB"
      "p0igcN_IoypGlUPQGe77Rw";
  base::Result<std::string> sig = SignRS256(testutil::kTestKeyPem, input);
  ASSERT_TRUE(sig.ok()) << sig.error().message();
  EXPECT_EQ(Base64URL(sig.value()), expected);
  // The header of the appendix, as the encoder writes it.
  EXPECT_EQ(Base64URL(R"({"alg":"RS256"})"), "eyJhbGciOiJSUzI1NiJ9");

  base::Result<std::string> bad = SignRS256("-----BEGIN PRIVATE KEY-----\nAAAA\n"
                                            "-----END PRIVATE KEY-----\n",
                                            input);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "GCP private_key is not an RSA private key");
}

TEST(GcpAuthTest, ServiceAccountTokenIsExchangedOnceAndRenewedEarly) {
  FakeGoogle google;
  Credentials creds = ParseCredentials(google.CredentialsJSON()).value();
  EXPECT_EQ(creds.token_uri, google.TokenURL());
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  TokenSource source = NewTokenSource(creds, std::string(kScopePubsub),
                                      {.now = [&] { return now; }});
  base::Result<std::string> first = source(base::Context());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(source(base::Context()).value(), first.value());
  EXPECT_EQ(google.token_requests(), 1);

  // The assertion: header, claims, and a signature of the two.
  std::vector<ReceivedRequest> got = google.requests();
  ASSERT_EQ(got.size(), 1u);
  base::Error perr;
  const base::URLValues form = base::ParseQuery(got[0].body, &perr);
  const std::string jwt = form.at("assertion").front();
  const size_t dot1 = jwt.find('.');
  const size_t dot2 = jwt.rfind('.');
  EXPECT_EQ(FromBase64URL(jwt.substr(0, dot1)),
            R"({"alg":"RS256","typ":"JWT","kid":"k1"})");
  EXPECT_EQ(FromBase64URL(jwt.substr(dot1 + 1, dot2 - dot1 - 1)),
            R"({"iss":"writer@proj.example","scope":")" +
                std::string(kScopePubsub) + R"(","aud":")" + google.TokenURL() +
                R"(","iat":1700000000,"exp":1700003600})");
  EXPECT_EQ(jwt.substr(dot2 + 1),
            Base64URL(SignRS256(testutil::kTestKeyPem, jwt.substr(0, dot2))
                          .value()));

  // Renewed a minute before the hour ends, not before.
  now += std::chrono::seconds(3539);
  EXPECT_EQ(source(base::Context()).value(), first.value());
  now += std::chrono::seconds(2);
  EXPECT_NE(source(base::Context()).value(), first.value());
  EXPECT_EQ(google.token_requests(), 2);
}

TEST(GcpAuthTest, ErrorsQuoteNoSecret) {
  // A token endpoint that echoes what it was sent in its description.
  HttpTestServer server([](const ReceivedRequest& req) {
    return CannedResponse{
        .status = 400,
        .body = R"({"error":"invalid_grant","error_description":")" +
                req.body + "\"}"};
  });
  Credentials creds =
      ParseCredentials(testutil::ServiceAccountJSON(server.url() + "/token"))
          .value();
  base::Result<std::string> token =
      NewTokenSource(creds, "s")(base::Context());
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().message(), "GCP token: HTTP 400 invalid_grant");

  const std::string key_marker = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC";
  struct Case {
    const char* name;
    std::string json;
    const char* error;
  };
  const Case cases[] = {
      {"not json", "{" + key_marker, "GCP credentials are not a JSON object"},
      {"array", "[1]", "GCP credentials are not a JSON object"},
      {"no type", R"({"private_key":")" + key_marker + "\"}",
       "GCP credentials type must be service_account or authorized_user"},
      {"no email",
       R"({"type":"service_account","private_key":")" + key_marker + "\"}",
       "GCP service_account credentials lack client_email"},
      {"user without refresh token",
       R"({"type":"authorized_user","client_id":"c","client_secret":"s"})",
       "GCP authorized_user credentials lack refresh_token"},
      {"token uri not http",
       R"({"type":"authorized_user","client_id":"c","client_secret":"s",)"
       R"("refresh_token":"r","token_uri":"file:///etc/passwd"})",
       "GCP credentials: token_uri is not an http(s) URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Credentials> got = ParseCredentials(c.json);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(GcpAuthTest, UserCredentialsTradeTheirRefreshToken) {
  std::atomic<int> calls{0};
  HttpTestServer server([&](const ReceivedRequest& req) {
    ++calls;
    const base::URLValues form = base::ParseQuery(req.body);
    const bool ok = form.at("grant_type").front() == "refresh_token" &&
                    form.at("refresh_token").front() == "r/1" &&
                    form.at("client_id").front() == "c";
    return CannedResponse{.status = ok ? 200 : 400,
                          .body = R"({"access_token":"user-token"})"};
  });
  Credentials creds =
      ParseCredentials(R"({"type":"authorized_user","client_id":"c",)"
                       R"("client_secret":"s","refresh_token":"r/1",)"
                       R"("token_uri":")" + server.url() + "/token\"}")
          .value();
  TokenSource source = NewTokenSource(creds, "s");
  EXPECT_EQ(source(base::Context()).value(), "user-token");
  EXPECT_EQ(source(base::Context()).value(), "user-token");
  EXPECT_EQ(calls.load(), 1);
}

TEST(GcpAuthTest, DefaultChainSearchesTheVariableThenTheUserFile) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("home/.config/gcloud"));
  std::filesystem::create_directories(dir.Join("sdk"));
  testing::WriteAll(dir.Join("sa.json"), "from-variable");
  testing::WriteAll(dir.Join("home/.config/gcloud/"
                             "application_default_credentials.json"),
                    "from-home");
  testing::WriteAll(dir.Join("sdk/application_default_credentials.json"),
                    "from-sdk-config");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* want;  // null: an error
  };
  const Case cases[] = {
      {"variable first",
       {{"GOOGLE_APPLICATION_CREDENTIALS", dir.Join("sa.json")},
        {"HOME", dir.Join("home")}},
       "from-variable"},
      {"a missing named file is an error, not a fall-through",
       {{"GOOGLE_APPLICATION_CREDENTIALS", dir.Join("none.json")},
        {"HOME", dir.Join("home")}},
       nullptr},
      {"user file under HOME", {{"HOME", dir.Join("home")}}, "from-home"},
      {"configuration folder over HOME",
       {{"CLOUDSDK_CONFIG", dir.Join("sdk")}, {"HOME", dir.Join("home")}},
       "from-sdk-config"},
      {"nothing", {{"HOME", dir.Join("nobody")}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.env;
    base::Result<std::string> got = DefaultChain([env](const std::string& k) {
      auto it = env.find(k);
      return it == env.end() ? std::string() : it->second;
    })();
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok());
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got.value(), c.want);
    }
  }
}

ClientConfig Config(const FakeGoogle& google, std::string_view scope) {
  return {.base_url = google.url(),
          .token = NewTokenSource(
              ParseCredentials(google.CredentialsJSON()).value(),
              std::string(scope))};
}

TEST(GcpClientTest, PublishCutsRequestsAndNamesFailures) {
  FakeGoogle google;
  google.AddTopic("proj", "t");
  PubsubClient client(Config(google, kScopePubsub));
  std::vector<Message> messages(1001);
  for (size_t i = 0; i < messages.size(); ++i) {
    messages[i].data = "m" + std::to_string(i);
    messages[i].attributes = {{"category", "logging"}};
  }
  base::Result<std::vector<std::string>> ids =
      client.Publish(base::Context(), "proj", "t", messages);
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(ids->size(), 1001u);
  EXPECT_EQ(google.publish_requests(), 2);
  std::vector<FakeGoogle::Published> got = google.published();
  ASSERT_EQ(got.size(), 1001u);
  EXPECT_EQ(got[1000].data, "m1000");
  EXPECT_EQ(got[0].attributes.at("category"), "logging");

  EXPECT_TRUE(client.GetTopic(base::Context(), "proj", "t").ok());
  base::Error missing = client.GetTopic(base::Context(), "proj", "none");
  const ApiError* e = AsApiError(missing);
  ASSERT_NE(e, nullptr) << missing.message();
  EXPECT_EQ(e->status, 404);
  EXPECT_EQ(e->code, "NOT_FOUND");
  EXPECT_EQ(missing.message(), "Pub/Sub topic: HTTP 404 NOT_FOUND: fake says no");

  // A token the service does not know: its answer, with no token in it.
  PubsubClient stranger({.base_url = google.url(),
                         .token = FixedToken("secret-token")});
  base::Error refused = stranger.GetTopic(base::Context(), "proj", "t");
  ASSERT_NE(AsApiError(refused), nullptr);
  EXPECT_EQ(AsApiError(refused)->status, 401);
  EXPECT_EQ(refused.message().find("secret-token"), std::string::npos);
}

TEST(GcpClientTest, PullAcknowledgeAndHandBack) {
  FakeGoogle google;
  google.AddTopic("proj", "t");
  google.AddSubscription("proj", "s", "t");
  PubsubClient client(Config(google, kScopePubsub));
  std::vector<Message> messages = {{"a", {{"k", "v"}}}, {"b", {}}};
  ASSERT_TRUE(client.Publish(base::Context(), "proj", "t", messages).ok());
  auto pulled = client.Pull(base::Context(), "proj", "s", 10).value();
  ASSERT_EQ(pulled.size(), 2u);
  EXPECT_EQ(pulled[0].data, "a");
  EXPECT_EQ(pulled[0].attributes.at("k"), "v");
  EXPECT_FALSE(pulled[0].id.empty());
  const std::vector<std::string> first = {pulled[0].ack_id};
  const std::vector<std::string> second = {pulled[1].ack_id};
  ASSERT_TRUE(client.Acknowledge(base::Context(), "proj", "s", first).ok());
  ASSERT_TRUE(
      client.ModifyAckDeadline(base::Context(), "proj", "s", second, 0).ok());
  EXPECT_EQ(google.unacked("proj", "s"), 1);
  EXPECT_EQ(google.nacks(), 1);
  auto again = client.Pull(base::Context(), "proj", "s", 10).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].data, "b");

  base::Result<std::vector<ReceivedMessage>> bad =
      DecodePull(R"({"receivedMessages":[{"ackId":"x","message":{"data":"*"}}]})");
  EXPECT_FALSE(bad.ok());
}

TEST(GcpClientTest, StorageUploadAndLoggingWrite) {
  FakeGoogle google;
  google.AddBucket("bkt");
  google.AddLog("proj");
  StorageClient storage(Config(google, kScopeStorageReadWrite));
  ASSERT_TRUE(storage
                  .Insert(base::Context(),
                          {.bucket = "bkt",
                           .name = "q/logging/a b.ndjson.gz",
                           .body = "xyz",
                           .content_type = "application/x-ndjson",
                           .content_encoding = "gzip"})
                  .ok());
  auto objects = google.objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].name, "q/logging/a b.ndjson.gz");
  EXPECT_EQ(objects[0].content_type, "application/x-ndjson");
  EXPECT_EQ(objects[0].content_encoding, "gzip");
  EXPECT_EQ(objects[0].body, "xyz");
  EXPECT_TRUE(google.requests().back().target.starts_with(
      "/upload/b/bkt/o?uploadType=media&name=q%2Flogging%2Fa+b.ndjson.gz"))
      << google.requests().back().target;
  EXPECT_TRUE(storage.GetBucket(base::Context(), "bkt").ok());
  EXPECT_EQ(AsApiError(storage.GetBucket(base::Context(), "none"))->status, 404);

  // The service's own root puts "upload" before its path.
  StorageClient rooted({.base_url = google.url() + "storage/v1/",
                        .token = Config(google, kScopeStorageReadWrite).token});
  ASSERT_TRUE(rooted
                  .Insert(base::Context(), {.bucket = "bkt", .name = "n",
                                            .body = "b", .content_type = "t"})
                  .ok());
  EXPECT_TRUE(google.requests().back().target.starts_with(
      "/upload/storage/v1/b/bkt/o?"));

  LoggingClient logging(Config(google, kScopeLoggingWrite));
  const std::vector<std::string> entries = {R"({"severity":"INFO"})"};
  ASSERT_TRUE(logging
                  .WriteEntries(base::Context(), "projects/proj/logs/a%2Fb",
                                R"({"type":"global"})", entries)
                  .ok());
  ASSERT_EQ(google.log_writes().size(), 1u);
  EXPECT_EQ(google.log_writes()[0],
            R"({"entries":[{"severity":"INFO"}],)"
            R"("logName":"projects/proj/logs/a%2Fb","partialSuccess":false,)"
            R"("resource":{"type":"global"}})");
  EXPECT_TRUE(logging.ListLogs(base::Context(), "proj", 1).ok());
  EXPECT_TRUE(google.requests().back().target.ends_with("/logs?pageSize=1"));
  EXPECT_EQ(AsApiError(logging.ListLogs(base::Context(), "other", 1))->status,
            403);
}

}  // namespace
}  // namespace quorvane::gcp
