/*
 * Pins down how settings are read and which text each bad configuration gets. The reader tests
 * compare values directly; the others build a flow, run the validators and compare the message,
 * where an empty one means the flow passed. FakeTls stands in for the TLS loader, so no files are
 * needed and the calls can be counted. Because checking stops at the first failure, the expected
 * texts also fix the order of the stages.
 */
#include "src/source/config.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "src/base/error.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

using base::json::Value;

TEST(NumTest, Values) {
  // The value for numbers that do not fit. It is far from the default of 7 used below, so a
  // refused number and an ignored value cannot be mistaken for each other.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // 7 in `want` means the value was ignored in favour of the default, as for the string "30". 2^63
  // is one more than the largest int64, so it is refused both as a float and as an unsigned
  // integer.
  struct Case {
    const char* label;
    Value value;
    int64_t want;
  } cases[] = {
      {"integer", Value(int64_t{30}), 30},
      {"whole float", Value(30.0), 30},
      {"fraction truncated", Value(30.9), 30},
      {"negative fraction toward zero", Value(-2.7), -2},
      {"huge float", Value(1e300), kMin},
      {"not a number", Value(std::nan("")), kMin},
      {"2^63", Value(9223372036854775808.0), kMin},
      {"beyond int64", Value(uint64_t{1} << 63), kMin},
      {"string", Value("30"), 7},
      {"bool", Value(true), 7},
      {"null", Value(), 7},
      {"list", Value(base::json::Array{Value(int64_t{1})}), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Value config = Value::MakeObject();
    config.Set("n", c.value);
    EXPECT_EQ(Num(config, "n", 7), c.want);
  }
  // A configuration that is null instead of an object behaves as if the key were absent.
  EXPECT_EQ(Num(Value(), "n", 7), 7);
  EXPECT_EQ(Num(Config(R"({"n":30})"), "n", 7), 30);
  // The same number written with a fraction in JSON text must read the same, as the settings may
  // arrive in either form.
  EXPECT_EQ(Num(Config(R"({"n":30.0})"), "n", 7), 30);
}

TEST(StringsTest, Values) {
  using V = std::vector<std::string>;
  // Parts of a text are kept exactly: "a, b," gives "a", " b" and "", with the space and the empty
  // tail. A null inside a list prints as "<nil>", while a bare bool or number is no list at all
  // and gives nothing.
  struct Case {
    const char* label;
    const char* config;
    V want;
  } cases[] = {
      {"empty parts kept", R"({"k":"a,,b"})", V{"a", "", "b"}},
      {"nothing trimmed", R"({"k":"a, b,"})", V{"a", " b", ""}},
      {"empty text", R"({"k":""})", V{}},
      {"list of texts", R"({"k":["x","y"]})", V{"x", "y"}},
      {"list of values", R"({"k":[1,"x",1.5,true,null]})",
       V{"1", "x", "1.5", "true", "<nil>"}},
      {"bool", R"({"k":true})", V{}},
      {"number", R"({"k":3})", V{}},
      {"absent", R"({})", V{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Strings(Config(c.config), "k"), c.want);
  }
}

// A loader that records its calls and refuses a CA named "missing".
struct FakeTls {
  // One entry per load, holding the `server` flag that was passed, so both the number of loads and
  // their form can be checked.
  std::vector<bool> calls;
  TlsLoader Loader() {
    // Captures `this`, so the FakeTls has to outlive the loader made from it.
    return [this](const model::ConfigMap& config, bool server) {
      calls.push_back(server);
      if (TextValue(config, "tls_ca") == "missing") {
        return base::Error::New("open missing: no such file or directory");
      }
      return base::Error();
    };
  }
};

TEST(ValidateTest, Checks) {
  // Each row passes the stages ahead of the one it is about, so its text shows which stage refused
  // it. The http_client row shows the order: its URL has no scheme, yet the kind's own text comes
  // back and not the general one about protocol and address. Capitals in "AMQPS" pass, whereas
  // capitals in the kind's name do not.
  struct Case {
    const char* label;
    const char* kind;
    const char* config;
    const char* want;  // "" passes both checks
  } cases[] = {
      {"unknown kind", "nope", "{}", "不支持的 Source"},
      {"kind in another case", "Kafka", "{}", "不支持的 Source"},
      {"required empty", "kafka",
       R"({"brokers":"","topics":"t","group_id":"g"})",
       "缺少 Source 配置：brokers"},
      {"required null", "kafka",
       R"({"brokers":"b","topics":null,"group_id":"g"})",
       "缺少 Source 配置：topics"},
      {"required absent", "kafka", R"({"brokers":"b","topics":"t"})",
       "缺少 Source 配置：group_id"},
      {"required zero counts as set", "kafka",
       R"({"brokers":0,"topics":false,"group_id":[]})", ""},
      {"no required keys", "prometheus_scrape", R"({"url":"http://h/"})", ""},
      {"listen address without port", "syslog", R"({"address":"127.0.0.1"})",
       "address 127.0.0.1: missing port in address"},
      {"listen address without host", "syslog", R"({"address":":1514"})", ""},
      {"unix transport on push kind", "http_server",
       R"({"token":"t","transport":"unix"})",
       "仅支持远端网络 Source，不支持 Unix socket"},
      {"numeric transport", "socket", R"({"address":":9000","transport":5})",
       ""},
      {"scheme in capitals", "amqp", R"({"url":"AMQPS://h/","queue":"q"})", ""},
      {"scheme not allowed", "nats", R"({"url":"http://h","subject":"s"})",
       "服务 URL 协议应为 nats,tls,ws,wss"},
      {"host and port without scheme", "amqp",
       R"({"url":"rabbit.local:5672","queue":"q"})",
       "服务 URL 必须包含协议与远端地址"},
      {"address without scheme", "http_client", R"({"url":"127.0.0.1:80"})",
       "目标须为不含凭证或片段的 HTTP(S) URL"},
      {"scheme entries are whole", "pulsar",
       R"({"url":"pulsar+s://h","topic":"t","subscription":"s"})",
       "服务 URL 协议应为 pulsar,pulsar+ssl"},
      {"default schemes", "okta", R"({"url":"ftp://h","token":"t"})",
       "服务 URL 协议应为 http,https"},
      {"interval 0 on a push kind", "splunk_hec",
       R"({"token":"t","interval_seconds":0})", "采集间隔应为 1–86400 秒"},
      {"interval 86401", "okta",
       R"({"url":"https://h","token":"t","interval_seconds":86401})",
       "采集间隔应为 1–86400 秒"},
      {"interval 86400", "okta",
       R"({"url":"https://h","token":"t","interval_seconds":86400})", ""},
      {"interval 1", "okta",
       R"({"url":"https://h","token":"t","interval_seconds":1})", ""},
      {"interval 30.9", "okta",
       R"({"url":"https://h","token":"t","interval_seconds":30.9})", ""},
      {"interval 1e300", "okta",
       R"({"url":"https://h","token":"t","interval_seconds":1e300})",
       "采集间隔应为 1–86400 秒"},
      {"empty format", "http_server", R"({"token":"t","format":""})",
       "解码格式应为 json、ndjson 或 text"},
      {"format true", "http_server", R"({"token":"t","format":true})", ""},
      {"udp socket", "socket", R"({"address":":9000","transport":"udp"})", ""},
      {"udp fluent", "fluent", R"({"address":":24224","transport":"udp"})",
       "此 Source 不支持 UDP"},
      {"empty transport", "socket", R"({"address":":9000","transport":""})",
       "传输协议应为 tcp 或 udp"},
      {"qos 3 on any kind", "http_server", R"({"token":"t","qos":3})",
       "MQTT QoS 应为 0、1 或 2"},
      {"grpc address without port", "opentelemetry",
       R"({"token":"t","grpc_address":"localhost"})",
       "address localhost: missing port in address"},
      {"certificate without key", "http_server",
       R"({"token":"t","tls_cert":"c.pem"})", "TLS 证书与私钥须同时配置"},
      {"pull settings", "redis", R"({"address":"h:6379","key":"k","mode":"x"})",
       "Redis mode 应为 list、channel 或 stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Flow flow = TestFlow(c.kind, c.config);
    // No row names the CA that this loader refuses, so Validate must give the same answer as
    // ValidateConfig. The row with a certificate but no key is refused before the loader is
    // reached.
    FakeTls tls;
    EXPECT_EQ(ValidateConfig(flow).message(), c.want);
    EXPECT_EQ(Validate(flow, tls.Loader()).message(), c.want);
  }
}

TEST(ValidateTest, FlowFields) {
  // The flow is valid apart from the fields set here, so a refusal comes from the one that
  // differs. A quota of 1,048,576 bytes passes and 1,048,575 does not; a name of blanks counts as
  // empty.
  struct Case {
    const char* label;
    std::string ack_policy;
    std::string name;
    int64_t queue_bytes;
    const char* want;
  } cases[] = {
      {"defaults", "", "f", 1 << 20, ""},
      {"local", "local", "f", 1 << 20, ""},
      {"ack in capitals", "Local", "f", 1 << 20,
       "当前仅支持 local 本地持久化确认"},
      {"blank name", "", " \t", 1 << 20, "数据流名称不能为空"},
      {"queue below 1 MiB", "", "f", (1 << 20) - 1, "队列容量至少 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    model::Flow flow = TestFlow("splunk_hec", R"({"token":"t"})");
    flow.ack_policy = c.ack_policy;
    flow.name = c.name;
    flow.queue_bytes = c.queue_bytes;
    EXPECT_EQ(ValidateConfig(flow).message(), c.want);
  }
}

TEST(ValidateTest, TlsFilesLoadOnlyInValidate) {
  model::Flow client =
      TestFlow("http_server", R"({"token":"t","tls_ca":"missing"})");
  FakeTls tls;
  // The CA does not load, yet this check passes, because it leaves the files alone; the empty call
  // list confirms it.
  EXPECT_TRUE(ValidateConfig(client).ok());
  EXPECT_TRUE(tls.calls.empty());
  base::Error err = Validate(client, tls.Loader());
  EXPECT_EQ(err.message(),
            "TLS 配置无效：open missing: no such file or directory");
  // The loader's own error stays reachable behind the user-facing text.
  EXPECT_FALSE(err.Cause().ok());
  // http_server is not in listen mode, so the loader is asked for the client form although the
  // kind receives requests.
  EXPECT_EQ(tls.calls, std::vector<bool>{false});

  // Listeners load the server form.
  model::Flow listener =
      TestFlow("syslog", R"({"address":":1514","tls_ca":"ca.pem"})");
  EXPECT_TRUE(Validate(listener, tls.Loader()).ok());
  // The list carries on from the earlier call on the same fake, so the new entry is the second
  // one.
  EXPECT_EQ(tls.calls, (std::vector<bool>{false, true}));

  // Without a loader, named files cannot be proven: refused; none named
  // passes.
  EXPECT_TRUE(
      Validate(listener, nullptr).message().starts_with("TLS 配置无效："));
  EXPECT_TRUE(
      Validate(TestFlow("syslog", R"({"address":":1514"})"), nullptr).ok());
}

}  // namespace
}  // namespace quorvane::source
