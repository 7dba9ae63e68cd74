/*
 * Checks the helpers that give nodes and flows their IDs, digests, sharing mode and source
 * identity. The tests of flows build their input from a type and JSON text through one helper,
 * then compare the result with a literal or with a digest computed over JSON spelled out in the
 * test. Because that JSON is hashed byte for byte, a change in key order, escaping or choice of
 * keys shows up as a different identity.
 */
#include "src/cluster/types.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "src/base/crypto.h"
#include "src/base/json/parse.h"

namespace quorvane::cluster {
namespace {

// An empty `config` skips the parser and leaves the flow's default settings. A parse failure is
// only recorded, since a fatal assertion can't be used in a function that returns a value.
model::Flow FlowOf(std::string_view type, std::string_view config) {
  model::Flow f;
  f.id = "f1";
  f.source.type = std::string(type);
  if (!config.empty()) {
    base::Result<base::json::Value> v = base::json::Parse(config);
    EXPECT_TRUE(v.ok()) << config;
    if (v.ok()) f.source.config = *v;
  }
  return f;
}

TEST(TypesTest, RandomIDsAreFortyEightLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = RandomID();
    ASSERT_EQ(id.size(), 48u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  // Equal IDs would collapse in the set, so a size of 100 proves that no two were the same.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(TypesTest, HashIsTheLowerHexSha256AndSecretsMatchOnlyTheirDigest) {
  EXPECT_EQ(Hash(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string secret = RandomID();
  EXPECT_TRUE(SecretMatches(secret, Hash(secret)));
  EXPECT_FALSE(SecretMatches(secret + "0", Hash(secret)));
  // The second argument is taken as a digest, so knowing the stored text alone is not enough to
  // match.
  EXPECT_FALSE(SecretMatches(secret, secret));
  EXPECT_FALSE(SecretMatches("", ""));
}

TEST(TypesTest, ExclusiveFollowsKindAndRedisMode) {
  struct Case {
    const char* label;
    const char* type;
    const char* config;
    bool exclusive;
  };
  // For redis only the exact text "stream" makes a flow shared: a missing mode, the number 3 and
  // "Stream" all stay exclusive. Kafka ignores the same key.
  const Case cases[] = {
      {"redis without mode is a list", "redis", "{}", true},
      {"redis mode that is no text is a list", "redis", R"({"mode":3})", true},
      {"redis stream is shared", "redis", R"({"mode":"stream"})", false},
      {"redis mode compared exactly", "redis", R"({"mode":"Stream"})", true},
      {"redis channel", "redis", R"({"mode":"channel"})", true},
      {"kafka whatever its settings", "kafka", R"({"mode":"x"})", false},
      {"amqp", "amqp", "", false},
      {"aws_s3", "aws_s3", "", false},
      {"aws_sqs", "aws_sqs", "", false},
      {"pulsar", "pulsar", "", false},
      {"gcp_pubsub", "gcp_pubsub", "", false},
      {"consume kind", "mqtt", "", true},
      {"pull kind", "http_client", "", true},
      {"subscribe kind", "websocket", "", true},
      {"push kind", "http_server", "", false},
      {"listen kind", "syslog", "", false},
      {"unknown kind", "no_such_kind", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Exclusive(FlowOf(c.type, c.config)), c.exclusive);
  }
}

TEST(TypesTest, SourceIdentityIsTheDigestOfTheUpstreamKeys) {
  model::Flow flow = FlowOf(
      "mqtt", R"({"url":"tcp://b:1883","topic":"a<b","qos":1,"password":"p"})");
  EXPECT_EQ(SourceIdentity(flow),
            base::Sha256Hex(
                R"({"topic":"a\u003cb","type":"mqtt","url":"tcp://b:1883"})"));

  // Paginated http_client: the cursor key stands for its contract.
  model::Flow paged =
      FlowOf("http_client", R"({"url":"https://a","pagination":"cursor"})");
  // Only `url` and `pagination` are configured; the other members are defaults that the contract
  // spells out.
  const std::string contract =
      "http:" +
      base::Sha256Hex(
          R"({"cursor_param":"cursor","items_path":"","method":"GET",)"
          R"("next_cursor_path":"/next_cursor","pagination":"cursor",)"
          R"("url":"https://a"})");
  EXPECT_EQ(SourceIdentity(paged),
            base::Sha256Hex(R"({"pagination_contract":")" + contract +
                            R"(","type":"http_client","url":"https://a"})"));
}

TEST(TypesTest, SourceIdentityChangesOnlyWithTheUpstream) {
  // The closing brace is left off so that a case can append further keys.
  const std::string kBase =
      R"({"url":"https://a","topic":"t","token":"s","interval_seconds":5)";
  const std::string identity =
      SourceIdentity(FlowOf("http_client", kBase + "}"));
  struct Case {
    const char* label;
    const char* type;
    std::string config;
    bool same;
  };
  const Case cases[] = {
      {"other credentials and settings", "http_client",
       R"({"url":"https://a","topic":"t","token":"x","interval_seconds":9})",
       true},
      {"pagination none", "http_client", kBase + R"(,"pagination":"none"})",
       true},
      {"pagination on", "http_client", kBase + R"(,"pagination":"link"})",
       false},
      {"another url", "http_client",
       R"({"url":"https://b","topic":"t","token":"s","interval_seconds":5})",
       false},
      {"a key present as null", "http_client", kBase + R"(,"durable":null})",
       false},
      {"another type", "okta", kBase + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Flow flow = FlowOf(c.type, c.config);
    // These fields change in each case, so a case expecting the same identity also proves that
    // they don't enter it.
    flow.name = "other";
    flow.pipelines = std::map<std::string, std::string>{{"logging", "x"}};
    flow.destination_id = "d9";
    EXPECT_EQ(SourceIdentity(flow) == identity, c.same);
  }
}

}  // namespace
}  // namespace quorvane::cluster
