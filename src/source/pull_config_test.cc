/*
 * Checks the settings rules of the redis, http_client and prometheus_scrape kinds through
 * ValidatePullConfig, and the line splitting of ConfigList. The three kind tests are tables: each
 * row's JSON becomes a flow by TestFlow, and the resulting message must equal the expected text
 * exactly. Most failing rows break a single rule, so the text shows which rule answered.
 */
#include "src/source/pull_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

// `n` entries "<prefix>0" ... as a JSON list.
std::string List(int n, const std::string& prefix) {
  // List(2, "n") gives ["n0","n1"], and n = 0 gives []. The prefix goes in unescaped, so it must
  // not hold quotes or backslashes.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    out += "\"" + prefix + std::to_string(i) + "\"";
  }
  return out + "]";
}

// The consumer group is demanded in stream mode only, and one of blanks counts as missing. Mode
// names are case-sensitive. A null batch_size is present and of the wrong type, so it does not
// fall back to the default. 1e19 is a whole number too large for int64 and has to be reported as
// out of range, not as a non-integer.
TEST(ValidatePullConfigTest, Redis) {
  struct Case {
    const char* label;
    const char* config;
    // Empty when the config passes, because a nil error has an empty message.
    const char* want;
  } cases[] = {
      {"list", R"({"address":"h:6379"})", ""},
      {"address without port", R"({"address":"h"})",
       "Redis 地址应为 host:port"},
      {"channel without group", R"({"address":"h:1","mode":"channel"})", ""},
      {"unknown mode", R"({"address":"h:1","mode":"Stream"})",
       "Redis mode 应为 list、channel 或 stream"},
      {"stream with blank group",
       R"({"address":"h:1","mode":"stream","group_id":"  "})",
       "Redis Streams 须配置消费组 group_id"},
      {"stream bad offset",
       R"({"address":"h:1","mode":"stream","group_id":"g","offset":"first"})",
       "Redis Streams 起始位置应为 latest 或 earliest"},
      {"create_group as text",
       R"({"address":"h:1","mode":"stream","group_id":"g","create_group":"true"})",
       "create_group 须为布尔值"},
      {"create_group false",
       R"({"address":"h:1","mode":"stream","group_id":"g","create_group":false})",
       ""},
      {"batch_size whole float",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":1000.0})",
       ""},
      {"batch_size fraction",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":10.5})",
       "batch_size 须为整数"},
      {"batch_size text",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":"100"})",
       "batch_size 须为整数"},
      {"batch_size null",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":null})",
       "batch_size 须为整数"},
      {"batch_size 0",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":0})",
       "batch_size 应为 1–1000"},
      {"batch_size beyond int64",
       R"({"address":"h:1","mode":"stream","group_id":"g","batch_size":1e19})",
       "batch_size 应为 1–1000"},
      {"claim_idle_seconds",
       R"({"address":"h:1","mode":"stream","group_id":"g","claim_idle_seconds":86401})",
       "claim_idle_seconds 应为 1–86400"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as every row shares one assertion.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ValidatePullConfig(TestFlow("redis", c.config)).message(),
              c.want);
  }
}

// The pagination settings matter only once pagination is chosen: a POST without it passes, a
// paginated one is refused. Link pagination accepts ndjson because the next address is not looked
// for in the body, but an items_path needs JSON again. A cursor_param of 5 is not text and gets
// the same message as an empty name. Pages and offsets may start at 0, whereas max_pages may not
// be 0.
TEST(ValidatePullConfigTest, HttpClient) {
  struct Case {
    const char* label;
    const char* config;
    const char* want;
  } cases[] = {
      {"plain", R"({"url":"https://h/api?x=1"})", ""},
      {"user information", R"({"url":"https://u:p@h/"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"fragment", R"({"url":"https://h/#f"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"other scheme", R"({"url":"ftp://h/"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"scheme in capitals", R"({"url":"HTTPS://h/"})", ""},
      {"no pagination ignores method", R"({"url":"http://h","method":"POST"})",
       ""},
      {"unknown pagination", R"({"url":"http://h","pagination":"next"})",
       "HTTP pagination 应为 none、link、cursor、page 或 offset"},
      {"paginated POST",
       R"({"url":"http://h","pagination":"page","method":"POST"})",
       "HTTP 分页当前仅支持 GET"},
      {"page with ndjson",
       R"({"url":"http://h","pagination":"page","format":"ndjson"})",
       "游标/页码/偏移分页须使用 JSON"},
      {"link with ndjson",
       R"({"url":"http://h","pagination":"link","format":"ndjson"})", ""},
      {"link with ndjson and items",
       R"({"url":"http://h","pagination":"link","format":"ndjson","items_path":"/a"})",
       "JSON 数据路径须使用 JSON 格式"},
      {"bad end",
       R"({"url":"http://h","pagination":"link","pagination_end":"loop"})",
       "分页结束方式应为 stop 或 restart"},
      {"path without slash",
       R"({"url":"http://h","pagination":"cursor","items_path":"data.items"})",
       "JSON 路径应为 / 开头的 JSON Pointer"},
      {"cursor path without slash",
       R"({"url":"http://h","pagination":"cursor","next_cursor_path":"n"})",
       "JSON 路径应为 / 开头的 JSON Pointer"},
      {"empty page_param",
       R"({"url":"http://h","pagination":"page","page_param":""})",
       "HTTP 分页查询参数名称不能为空"},
      {"numeric cursor_param",
       R"({"url":"http://h","pagination":"cursor","cursor_param":5})",
       "HTTP 分页查询参数名称不能为空"},
      {"start_page 0",
       R"({"url":"http://h","pagination":"page","start_page":0})", ""},
      {"page_size 10001",
       R"({"url":"http://h","pagination":"page","page_size":10001})",
       "page_size 应为 1–10000"},
      {"max_pages 0", R"({"url":"http://h","pagination":"page","max_pages":0})",
       "max_pages 应为 1–1000"},
      {"start_offset negative",
       R"({"url":"http://h","pagination":"offset","start_offset":-1})",
       "start_offset 应为 0–1000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ValidatePullConfig(TestFlow("http_client", c.config)).message(),
              c.want);
  }
}

TEST(ValidatePullConfigTest, PrometheusScrape) {
  // Addresses and DNS names count towards one common limit: 600 + 401 = 1001 is refused.
  const std::string too_many = R"({"urls":)" + List(600, "http://h/") +
                               R"(,"dns_sd_names":)" + List(401, "n") + "}";
  // 600 + 400 = 1000 is the largest total that passes.
  const std::string at_limit = R"({"urls":)" + List(600, "http://h/") +
                               R"(,"dns_sd_names":)" + List(400, "n") + "}";
  // Some source of targets is required, and a text of blank lines is none. Each line of urls is
  // checked by itself, so a second line with user information fails the whole config. With a comma
  // the text stays one entry: host a and a path that happens to contain the second address. The
  // DNS type must be in capitals, and a metrics path may be just "/" but may not carry a query.
  struct Case {
    const char* label;
    // A std::string here, unlike in the other tables, since two rows are assembled at run time.
    std::string config;
    const char* want;
  } cases[] = {
      {"nothing", R"({})", "Prometheus 须填写 URL、多地址或服务发现配置"},
      {"blank lines only", R"({"urls":" \n\r\n"})",
       "Prometheus 须填写 URL、多地址或服务发现配置"},
      {"dns names only", R"({"dns_sd_names":"a.example\nb.example"})", ""},
      {"urls as lines", R"({"urls":"http://a/\r\n  http://b/ \n"})", ""},
      {"a comma is no separator", R"({"urls":"http://a/,http://b/"})", ""},
      {"bad url line", R"({"urls":"http://a/\nhttp://u@b/"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"bad sd url", R"({"http_sd_url":"mailto:x@y"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"too many", too_many, "Prometheus 配置目标过多"},
      {"at the limit", at_limit, ""},
      {"lower-case dns type", R"({"url":"http://h","dns_sd_type":"a"})",
       "DNS 服务发现类型应为 SRV、A 或 AAAA"},
      {"bad scheme", R"({"url":"http://h","scrape_scheme":"ftp"})",
       "抓取协议应为 http 或 https"},
      {"path with query", R"({"url":"http://h","metrics_path":"/m?x=1"})",
       "指标路径应为 / 开头且不含查询参数或片段"},
      {"path without slash", R"({"url":"http://h","metrics_path":"m"})",
       "指标路径应为 / 开头且不含查询参数或片段"},
      {"root path", R"({"url":"http://h","metrics_path":"/"})", ""},
      {"port 0", R"({"url":"http://h","dns_sd_port":0})",
       "dns_sd_port 应为 1–65535"},
      {"concurrency 33", R"({"url":"http://h","concurrency":33})",
       "concurrency 应为 1–32"},
      {"timeout 120", R"({"url":"http://h","scrape_timeout_seconds":120})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(
        ValidatePullConfig(TestFlow("prometheus_scrape", c.config)).message(),
        c.want);
  }
}

// The ftp address would be refused for http_client. It passes here because okta has no check of
// its own, which shows that the rules belong to the kind and not to the key names.
TEST(ValidatePullConfigTest, OtherKindsPass) {
  EXPECT_TRUE(
      ValidatePullConfig(TestFlow("okta", R"({"url":"ftp://x","page_size":0})"))
          .ok());
}

TEST(ConfigListTest, Items) {
  using V = std::vector<std::string>;
  // The text is cut at the line breaks into " a ", "", "b,c" and "". The blanks are trimmed, the
  // empty pieces dropped and the comma is kept.
  EXPECT_EQ(ConfigList(Config(R"({"k":" a \n\nb,c\r"})"), "k"),
            (V{"a", "b,c"}));
  // Items of a list are split at line breaks too, so one item can give two entries; the number 1
  // is read as the text "1".
  EXPECT_EQ(ConfigList(Config(R"({"k":["x\ny"," z ",1]})"), "k"),
            (V{"x", "y", "z", "1"}));
  // A value that is neither text nor list gives no entries and no error.
  EXPECT_EQ(ConfigList(Config(R"({"k":true})"), "k"), V{});
}

}  // namespace
}  // namespace quorvane::source
