/*
 * Runs the API key endpoints and the authentication of requests through a whole server built by
 * the fixture. Each test begins with a started server and a logged-in session, and moves time by
 * advancing clock_, which makes expiry exact to the millisecond. Restart and NewServer make a
 * server load the registry from the store again, which separates what was saved from what was
 * merely in memory.
 */
#include "src/server/api_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/base/clock.h"
#include "src/base/json/parse.h"
#include "src/server/server_test_util.h"

namespace quorvane::server {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

class ApiKeysTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    // The server must be started before Login can send it a request.
    Start();
    session_ = Login();
  }
  // Returns the response unchecked, so that tests can also look at refusals.
  http::Response Create(std::string body) {
    return Do(AsSession(
        session_, MakeRequest("POST", "/api/v1/api-keys", std::move(body))));
  }
  int64_t NowMs() const { return base::UnixMillis(clock_.WallNow()); }
  // 200 when the chain admits a read with `authorization` as the
  // Authorization value, else its refusal's status.
  int ReadWith(const std::string& authorization) {
    // Not passed through AsSession: the Authorization value is the credential under test.
    http::Request r = MakeRequest("GET", "/api/v1/settings/workspace");
    r.headers.Add("Authorization", authorization);
    const int status = Do(std::move(r)).status();
    // Any status other than 401 and 403 becomes 200, so an error from the settings handler itself
    // would also count as admitted.
    return status == 401 || status == 403 ? status : 200;
  }

  Session session_;
};

TEST_F(ApiKeysTest, CreationShowsTheTokenOnce) {
  http::Response w =
      Create(R"({"name":"  ops  ","permission":"write","expires_in_days":1})");
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  base::Result<base::json::Value> v = base::json::Parse(w.body());
  ASSERT_TRUE(v.ok());
  const std::string id = v->Find("id")->string_value();
  const std::string token = v->Find("token")->string_value();
  // 7 characters of prefix, 32 of identity, 1 underscore and 64 of secret make 104.
  ASSERT_EQ(token.size(), 104u);
  EXPECT_EQ(token.substr(0, 7), "qv_api_");
  // The identity fills indexes 7 to 38, so the separator is at 39 and the secret starts at 40.
  EXPECT_EQ(token[39], '_');
  EXPECT_EQ((token.substr(7, 32) + token.substr(40))
                .find_first_not_of("0123456789abcdef"),
            std::string::npos)
      << token;
  EXPECT_EQ(token.substr(7, 32), id);
  EXPECT_EQ(v->Find("name")->string_value(), "ops");
  EXPECT_EQ(v->Find("permission")->string_value(), "write");
  // Exact equality works because the clock has not been advanced since the creation.
  EXPECT_EQ(v->Find("created_at")->int64_value(), NowMs());
  EXPECT_EQ(v->Find("expires_at")->int64_value(), NowMs() + 24 * 3600 * 1000);
  // The member order of the reply.
  EXPECT_EQ(w.body().find(R"({"id":")"), 0u);
  EXPECT_LT(w.body().find(R"("expires_at")"), w.body().find(R"("token")"));

  // The list shows neither tokens nor hashes, newest first.
  clock_.Advance(milliseconds(5));
  // The 5 milliseconds give the two keys different creation times; with equal ones the order would
  // fall back to their random identities. This body also leaves out permission and days to get the
  // defaults.
  ASSERT_EQ(Create(R"({"name":"later"})").status(), 201);
  http::Response list =
      Do(AsSession(session_, MakeRequest("GET", "/api/v1/api-keys")));
  ASSERT_EQ(list.status(), 200);
  // Neither key name contains "token" or "hash", so a plain search of the body is enough.
  EXPECT_EQ(list.body().find("token"), std::string::npos);
  EXPECT_EQ(list.body().find("hash"), std::string::npos);
  base::Result<base::json::Value> keys = base::json::Parse(list.body());
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(keys->array()[0].Find("name")->string_value(), "later");
  EXPECT_EQ(keys->array()[0].Find("permission")->string_value(), "read");
  EXPECT_EQ(keys->array()[1].Find("name")->string_value(), "ops");

  // Only the digest is stored.
  base::Result<std::string> stored = store_->Setting(kApiKeysKey);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->find(token), std::string::npos);
  // Finding the digest shows that the record really is in the setting, which gives the missing
  // token above its meaning.
  EXPECT_NE(stored->find(Sha256Hex(token)), std::string::npos);
}

TEST_F(ApiKeysTest, CreationLimits) {
  struct Case {
    const char* label;
    std::string body;
    int status;
    int64_t days;  // for accepted ones
  } cases[] = {
      {"days 0 means 90", R"({"name":"a","expires_in_days":0})", 201, 90},
      {"days absent means 90", R"({"name":"a"})", 201, 90},
      {"365 days", R"({"name":"a","expires_in_days":365})", 201, 365},
      {"-1 days", R"({"name":"a","expires_in_days":-1})", 400, 0},
      {"366 days", R"({"name":"a","expires_in_days":366})", 400, 0},
      {"128 characters", R"({"name":")" + std::string(128, 'n') + "\"}", 201,
       90},
      {"129 characters", R"({"name":")" + std::string(129, 'n') + "\"}", 400,
       0},
      {"blanks only", R"({"name":"   "})", 400, 0},
      {"unknown permission", R"({"name":"a","permission":"admin"})", 400, 0},
      {"unknown member", R"({"name":"a","scope":"x"})", 400, 0},
      {"fractional days", R"({"name":"a","expires_in_days":1.5})", 400, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Create(c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    if (c.status == 201) {
      base::Result<base::json::Value> v = base::json::Parse(w.body());
      ASSERT_TRUE(v.ok());
      // The lifetime is taken from the reply's own two times, so the case does not depend on the
      // current clock.
      EXPECT_EQ(v->Find("expires_at")->int64_value() -
                    v->Find("created_at")->int64_value(),
                c.days * 24 * 3600 * 1000);
    } else if (c.status == 400 && c.body.find("scope") == std::string::npos &&
               c.body.find("1.5") == std::string::npos) {
      // This text is Create's own range check. The bodies with "scope" and 1.5 are left out
      // because they are refused while the body is read, with another message.
      EXPECT_EQ(w.body(),
                "名称需为 1–128 个字符，权限需为 read/write，有效期需为 1–365 "
                "天\n");
    }
  }
}

TEST_F(ApiKeysTest, AtMostOneHundredKeysExpiredOnesIncluded) {
  for (int i = 0; i < 100; ++i) {
    // All the keys share one name, which is allowed: records are told apart by identity.
    ASSERT_EQ(Create(R"({"name":"k","expires_in_days":1})").status(), 201);
  }
  clock_.Advance(hours(48));  // every key has expired; they still count
  // A new login, so that the 409 does not depend on the first session outliving the 48 hours.
  session_ = Login();
  http::Response w = Create(R"({"name":"one more"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "最多保存 100 个 API Key，请先撤销不再使用的 Key\n");
  // The refusal is recorded as a failure with its status.
  http::Response audit =
      Do(AsSession(session_, MakeRequest("GET", "/api/v1/audit-logs?limit=1")));
  base::Result<base::json::Value> page = base::json::Parse(audit.body());
  ASSERT_TRUE(page.ok());
  // With limit=1 the one item must be the latest operation, the refused creation.
  const base::json::Value& rec = page->Find("items")->array()[0];
  EXPECT_EQ(rec.Find("action")->string_value(), "api_key.create");
  EXPECT_EQ(rec.Find("status")->int64_value(), 409);
  EXPECT_EQ(rec.Find("outcome")->string_value(), "failure");
}

TEST_F(ApiKeysTest, Authentication) {
  const std::string token = CreateKey(session_, "read");
  ASSERT_EQ(token.size(), 104u);
  std::string other_secret = token;
  // The last character is replaced by a different hex digit, so the token keeps its form and
  // identity and fails at the digest comparison.
  other_secret.back() = other_secret.back() == '0' ? '1' : '0';
  std::string unknown_id = token;
  // Index 7 is the first character of the identity: the token is still well formed, but the lookup
  // finds no record.
  unknown_id[7] = unknown_id[7] == '0' ? '1' : '0';
  struct Case {
    const char* label;
    std::string value;
    int status;
  } cases[] = {
      {"Bearer", "Bearer " + token, 200},
      {"lower case, two blanks", "bearer  " + token, 200},
      {"tab and trailing blank", "BEARER\t" + token + " ", 200},
      {"a third field", "Bearer " + token + " x", 401},
      {"no scheme", token, 401},
      {"other scheme", "Basic " + token, 401},
      {"secret differs in one character", "Bearer " + other_secret, 401},
      {"unknown identity", "Bearer " + unknown_id, 401},
      {"wrong prefix", "Bearer qx_api_" + token.substr(7), 401},
      {"five parts", "Bearer " + token + "_x", 401},
      {"empty", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ReadWith(c.value), c.status);
  }
}

TEST_F(ApiKeysTest, ExpiryToTheMillisecond) {
  const std::string token = CreateKey(session_, "read");
  // The key lives for 90 days. One millisecond before the end it is admitted, and at the exact
  // expiry time it is refused.
  clock_.Advance(hours(24 * 90) - milliseconds(1));
  EXPECT_EQ(ReadWith("Bearer " + token), 200);
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(ReadWith("Bearer " + token), 401);
}

TEST_F(ApiKeysTest, RevocationIsImmediateAndDurable) {
  const std::string token = CreateKey(session_, "write");
  // A second key shows that revoking the first removes that record alone.
  const std::string keep = CreateKey(session_, "read", "keep");
  const std::string id = token.substr(7, 32);
  // 32 characters "a" have the form of an identity but name no stored key, so Revoke answers 404
  // and leaves both keys in place.
  http::Response missing =
      Do(AsSession(session_, MakeRequest("DELETE", "/api/v1/api-keys/" +
                                                       std::string(32, 'a'))));
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "记录不存在\n");
  http::Response revoked =
      Do(AsSession(session_, MakeRequest("DELETE", "/api/v1/api-keys/" + id)));
  EXPECT_EQ(revoked.status(), 200);
  EXPECT_EQ(revoked.body(), "{\"ok\":true}\n");
  EXPECT_EQ(ReadWith("Bearer " + token), 401);
  EXPECT_EQ(ReadWith("Bearer " + keep), 200);
  // The new server reads the registry from the store, so the 401 below shows that the revocation
  // was saved as well as published.
  Restart();
  EXPECT_EQ(ReadWith("Bearer " + token), 401);
  EXPECT_EQ(ReadWith("Bearer " + keep), 200);
}

TEST_F(ApiKeysTest, RefusedSaveChangesNothing) {
  const std::string token = CreateKey(session_, "read");
  // Kept whole, so that the comparison at the end would notice any change to the stored text.
  const std::string before = *store_->Setting(kApiKeysKey);
  // The audit start is written, the registry is not.
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/1);
  http::Response w = Create(R"({"name":"x"})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "API Key 保存失败，请稍后重试\n");
  http::Response list =
      Do(AsSession(session_, MakeRequest("GET", "/api/v1/api-keys")));
  // Still one key: the copy holding "x" was dropped when Save failed, and the old map stayed in
  // use.
  EXPECT_EQ(base::json::Parse(list.body())->size(), 1u);
  EXPECT_EQ(ReadWith("Bearer " + token), 200);
  Restart();
  EXPECT_EQ(*store_->Setting(kApiKeysKey), before);
}

TEST_F(ApiKeysTest, StoredRegistryIsCheckedAtStart) {
  // These have the right form but belong to no real token; loading checks the form of a record,
  // not where it came from.
  const std::string id(32, 'a');
  const std::string hash(64, 'b');
  // The member name and the record's own id are separate arguments, so that a case can make them
  // differ. Times such as 1 and 2 are milliseconds after the epoch, long expired, and still have
  // to load.
  auto record = [&](std::string key, std::string rid, std::string h,
                    std::string permission, int64_t created, int64_t expires) {
    return "\"" + key + R"(":{"id":")" + rid +
           R"(","name":"n","permission":")" + permission +
           R"(","created_at":)" + std::to_string(created) +
           R"(,"expires_at":)" + std::to_string(expires) + R"(,"hash":")" + h +
           "\"}";
  };
  // Each of the 101 records is valid by itself, so the count is the one reason to refuse them.
  std::string hundred_and_one = "{";
  for (int i = 0; i < 101; ++i) {
    char buf[33];
    // Pads the number to 32 digits, which gives distinct identities of the required length; the
    // buffer's 33rd byte holds the terminator.
    std::snprintf(buf, sizeof buf, "%032d", i);
    if (i > 0) hundred_and_one += ",";
    hundred_and_one += record(buf, buf, hash, "read", 1, 2);
  }
  hundred_and_one += "}";
  struct Case {
    const char* label;
    std::string stored;
    const char* want;  // empty: starts
  } cases[] = {
      {"valid, expired keys included",
       "{" + record(id, id, hash, "write", 1, 2) + "}", ""},
      {"upper-case digest",
       "{" + record(id, id, std::string(64, 'B'), "read", 1, 2) + "}", ""},
      {"empty object", "{}", ""},
      {"identity differs from the member name",
       "{" + record(id, std::string(32, 'c'), hash, "read", 1, 2) + "}",
       "API Key 配置无效"},
      {"short identity", "{" + record("abc", "abc", hash, "read", 1, 2) + "}",
       "API Key 配置无效"},
      {"digest not 32 bytes",
       "{" + record(id, id, std::string(62, 'b'), "read", 1, 2) + "}",
       "API Key 配置无效"},
      {"digest not hex",
       "{" + record(id, id, std::string(64, 'z'), "read", 1, 2) + "}",
       "API Key 配置无效"},
      {"unknown permission", "{" + record(id, id, hash, "admin", 1, 2) + "}",
       "API Key 配置无效"},
      {"created not before expiry",
       "{" + record(id, id, hash, "read", 2, 2) + "}", "API Key 配置无效"},
      {"null", "null", "API Key 配置无效"},
      {"101 keys", hundred_and_one, "API Key 配置无效"},
      {"not JSON", "{", "json: "},
      {"a list", "[]",
       "json: cannot unmarshal array into Go value of type "
       "map[string]server.apiKeyRecord"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The earlier server is destroyed before the setting is replaced, so that none is running on
    // the store while the next one loads it.
    server_.reset();
    ASSERT_TRUE(store_->SetSetting(kApiKeysKey, c.stored).ok());
    auto s = NewServer();
    if (*c.want == 0) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok());
      // rfind from position 0 tests for a prefix, so the "not JSON" case fixes "json: " and leaves
      // the parser's details open.
      EXPECT_EQ(s.error().message().rfind(c.want, 0), 0u)
          << s.error().message();
    }
  }
}

}  // namespace
}  // namespace quorvane::server
