#include "src/source/cursor_key.h"

#include <gtest/gtest.h>

#include <string>

#include "src/base/crypto.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

std::string Http(std::string_view contract) {
  return "http:" + base::Sha256Hex(contract);
}

TEST(CursorKeyTest, KeysNameTheSettingsThatGivePositionsTheirMeaning) {
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    std::string key;
  };
  const Case cases[] = {
      {"okta by its url", "okta",
       R"({"url":"https://o.example/api","token":"t"})",
       "okta:" + base::Sha256Hex("https://o.example/api")},
      {"okta without url", "okta", "{}", "okta:" + base::Sha256Hex("")},
      {"okta url that is no text counts as absent", "okta", R"({"url":5})",
       "okta:" + base::Sha256Hex("")},
      {"http_client without pagination", "http_client",
       R"({"url":"https://a"})", ""},
      {"http_client pagination none", "http_client",
       R"({"url":"https://a","pagination":"none"})", ""},
      {"pagination that is no text is none", "http_client",
       R"({"url":"https://a","pagination":true})", ""},
      {"link: the four common members, html-safe escaping", "http_client",
       R"({"url":"https://a/x?q=<b>&c","pagination":"link","max_pages":7})",
       Http(R"({"items_path":"","method":"GET","pagination":"link",)"
            R"("url":"https://a/x?q=\u003cb\u003e\u0026c"})")},
      {"cursor: defaults of its own members", "http_client",
       R"({"url":"https://a","pagination":"cursor","items_path":"/data"})",
       Http(R"({"cursor_param":"cursor","items_path":"/data","method":"GET",)"
            R"("next_cursor_path":"/next_cursor","pagination":"cursor",)"
            R"("url":"https://a"})")},
      {"cursor: settings win", "http_client",
       R"({"url":"https://a","pagination":"cursor","cursor_param":"after",)"
       R"("next_cursor_path":"/meta/next","method":"GET"})",
       Http(R"({"cursor_param":"after","items_path":"","method":"GET",)"
            R"("next_cursor_path":"/meta/next","pagination":"cursor",)"
            R"("url":"https://a"})")},
      {"page: defaults", "http_client",
       R"({"url":"https://a","pagination":"page"})",
       Http(R"({"items_path":"","method":"GET","page_param":"page",)"
            R"("page_size":100,"page_size_param":"limit","pagination":"page",)"
            R"("start":1,"url":"https://a"})")},
      {"offset: floats read as whole numbers", "http_client",
       R"({"url":"https://a","pagination":"offset","page_size":50.0,)"
       R"("start_offset":10,"page_size_param":"n"})",
       Http(R"({"items_path":"","method":"GET","page_param":"offset",)"
            R"("page_size":50,"page_size_param":"n","pagination":"offset",)"
            R"("start":10,"url":"https://a"})")},
      {"other kinds keep no cursor", "kafka", R"({"url":"https://a"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(CursorKey(TestFlow(c.kind, c.config)), c.key);
  }
}

// Stored settings may hold any bytes (a parsed document never has invalid
// UTF-8, so the map is built here).
TEST(CursorKeyTest, ContractTextEscapesControlCharactersAndInvalidBytes) {
  model::Flow flow = TestFlow("http_client", R"({"pagination":"link"})");
  flow.source.config.Set("url",
                         base::json::Value("https://a/\b\f\n\x01\x7f\xff"));
  EXPECT_EQ(
      CursorKey(flow),
      Http("{\"items_path\":\"\",\"method\":\"GET\",\"pagination\":"
           "\"link\",\"url\":\"https://a/\\b\\f\\n\\u0001\x7f\\ufffd\"}"));
}

TEST(CursorKeyTest, PageModeWithDefaults) {
  const std::string config =
      R"({"url":"https://api.example.com/v1/items?a=1&b=2","pagination":"page")";
  const std::string want =
      "http:aa854d2e568ad5108dce9a5e25eff06ce08834e0cb079dfff4511b76e8222ac9";
  EXPECT_EQ(CursorKey(TestFlow("http_client", config + "}")), want);
  EXPECT_EQ(CursorKey(TestFlow("http_client", config + R"(,"max_pages":5})")),
            want);
  EXPECT_NE(CursorKey(TestFlow("http_client", config + R"(,"page_size":5})")),
            want);
}

TEST(CursorKeyTest, OnlyContractMembersChangeTheKey) {
  const std::string base_config =
      R"({"url":"https://a","pagination":"page","page_size":100)";
  const std::string key = CursorKey(TestFlow("http_client", base_config + "}"));
  struct Case {
    const char* label;
    const char* extra;
    bool same;
  };
  const Case cases[] = {
      {"max_pages", R"(,"max_pages":3)", true},
      {"pagination_end", R"(,"pagination_end":"restart")", true},
      {"headers and token", R"(,"headers":{"X":"1"},"token":"s")", true},
      {"page_size", R"(,"page_size":99)", false},
      {"start_page", R"(,"start_page":2)", false},
      {"page_param", R"(,"page_param":"p")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Flow flow = TestFlow("http_client", base_config + c.extra + "}");
    flow.name = "renamed";
    flow.pipelines = std::map<std::string, std::string>{{"logging", "x"}};
    EXPECT_EQ(CursorKey(flow) == key, c.same);
  }
}

}  // namespace
}  // namespace quorvane::source
