/*
 * Checks which key names count as secret and how masked flows and destinations read back. One
 * parsed configuration goes through both redacting functions, and the marshalled source is
 * compared as exact text.
 */
#include "src/server/redact.h"

#include <gtest/gtest.h>

#include "src/base/json/parse.h"
#include "src/model/json.h"

namespace quorvane::server {
namespace {

// The false cases mark the edges: "endpoint_url" contains "url", but that word counts only as the
// whole name, and "apikey" lacks the underscore of "api_key".
TEST(RedactTest, SensitiveKeys) {
  struct Case {
    const char* key;
    bool want;
  } cases[] = {
      {"password", true},      {"DB_Password", true},
      {"token", true},         {"access_token", true},
      {"secret", true},        {"client_secret", true},
      {"credentials", true},   {"gcp_credentials_json", true},
      {"api_key", true},       {"AWS_ACCESS_KEY", true},
      {"url", true},           {"URLs", true},
      {"http_sd_url", true},   {"headers", true},
      {"endpoint_url", false}, {"header", false},
      {"port", false},         {"apikey", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Sensitive(c.key), c.want);
  }
}

TEST(RedactTest, SecretsReadBackMasked) {
  // The input mixes an empty text, which must stay, with a null and an object, which are each
  // replaced whole by the mask.
  base::Result<base::json::Value> config = base::json::Parse(
      R"({"password":"","token":"t","url":"http://x","port":5,)"
      R"("headers":{"A":"b"},"api_key":null,"topic":"logs"})");
  ASSERT_TRUE(config.ok());
  model::Flow flow;
  flow.id = "f1";
  flow.source.type = "kafka";
  flow.source.config = *config;
  model::Flow masked = Redact(flow);
  EXPECT_EQ(*model::MarshalJson(masked.source),
            R"({"type":"kafka","config":{"api_key":"********","headers":)"
            R"("********","password":"","port":5,"token":"********",)"
            R"("topic":"logs","url":"********"}})");
  // The original is untouched.
  EXPECT_EQ(flow.source.config, *config);
  // Absent configuration stays absent.
  EXPECT_TRUE(MaskConfig(base::json::Value()).is_null());

  model::Destination d;
  d.id = "d1";
  d.token = "secret";
  d.config = *config;
  model::Destination md = RedactDestination(d);
  EXPECT_EQ(md.token, "********");
  EXPECT_EQ(*md.config.Find("token"), base::json::Value("********"));
  // An empty token must stay empty, so that a reader does not take it for a set one.
  d.token.clear();
  EXPECT_EQ(RedactDestination(d).token, "");
}

}  // namespace
}  // namespace quorvane::server
