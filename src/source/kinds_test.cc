// Every row of the registry, walked whole: what a new kind must satisfy
// before its first own test.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/json/value.h"
#include "src/base/strings.h"
#include "src/source/adapter.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/push.h"
#include "src/source/registry.h"
#include "src/source/source_test_util.h"

namespace quorvane::source {
namespace {

// Rows whose console defaults, with every required key set, do not pass
// the check by themselves, and the refusal that says what is missing.
const std::map<std::string_view, std::string_view> kDefaultsRefused = {
    // The console asks for one of several target settings.
    {"prometheus_scrape", "Prometheus 须填写 URL、多地址或服务发现配置"},
};

// A value a required key accepts for this kind.
base::json::Value RequiredValue(const Kind& kind, std::string_view key) {
  if (key == "url") {
    const std::string_view scheme = base::Split(kind.url_schemes, ',')[0];
    return base::json::Value(fmt::format("{}://upstream.test/x", scheme));
  }
  if (key == "address") return base::json::Value("127.0.0.1:6379");
  return base::json::Value("x");
}

// The console's defaults with every required key set.
model::Flow Filled(const Kind& kind) {
  model::Flow flow = TestFlow(kind.row.type, "{}");
  flow.source.config = Lookup(kind.row.type).defaults;
  for (const std::string& key : Lookup(kind.row.type).required) {
    flow.source.config.Set(key, RequiredValue(kind, key));
  }
  return flow;
}

TEST(KindsTest, DefaultsWithTheRequiredKeysValidate) {
  for (const Kind* kind : Kinds()) {
    SCOPED_TRACE(kind->row.type);
    const base::Error err = ValidateConfig(Filled(*kind));
    auto refused = kDefaultsRefused.find(kind->row.type);
    if (refused == kDefaultsRefused.end()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_EQ(err.message(), refused->second);
    }
  }
}

TEST(KindsTest, EachMissingRequiredKeyIsNamed) {
  for (const Kind* kind : Kinds()) {
    for (const std::string& key : Lookup(kind->row.type).required) {
      SCOPED_TRACE(fmt::format("{} without {}", kind->row.type, key));
      model::Flow flow = Filled(*kind);
      base::json::Object members;
      for (const base::json::Member& m : flow.source.config.object()) {
        if (m.first != key) members.push_back(m);
      }
      flow.source.config = base::json::Value(std::move(members));
      EXPECT_EQ(ValidateConfig(flow).message(),
                fmt::format("缺少 Source 配置：{}", key));
    }
  }
}

// One request each push decoder takes: its path and body.
struct Push {
  std::string_view path;
  std::string_view body;
};
const std::map<std::string_view, Push> kPushes = {
    {"cloudflare_logpush", {"", "{\"a\":1}\n"}},
    {"http_server", {"", R"({"a":1})"}},
    {"aws_kinesis_firehose",
     {"", R"({"requestId":"r","records":[{"data":"eyJhIjoxfQ=="}]})"}},
    {"heroku_logs", {"", "5 hello"}},
    {"splunk_hec", {"", R"({"event":"a"})"}},
    {"fennick", {"v1/write/metric", "m f=1i 1"}},
    {"datadog_agent", {"api/v2/logs", R"([{"a":1}])"}},
    // One log record with the body "a", in the binary form.
    {"opentelemetry",
     {"v1/logs", "\x0a\x09\x12\x07\x12\x05\x2a\x03\x0a\x01\x61"}},
    {"prometheus_pushgateway", {"metrics/job/j", "m 1\n"}},
    // One sample of "up" in a snappy block of one literal.
    {"prometheus_remote_write",
     {"", std::string_view("\x1f\x78\x0a\x1d\x0a\x0e\x0a\x08__name__\x12\x02"
                           "up\x12\x0b\x09\x00\x00\x00\x00\x00\x00\xf0\x3f"
                           "\x10\x05",
                           33)}},
};

TEST(KindsTest, EachKindReceivesOrSaysItIsNotBuiltYet) {
  for (const Kind* kind : Kinds()) {
    SCOPED_TRACE(kind->row.type);
    Recorder rec;
    Adapter a = rec.Make(kind->row.type, "{}");
    a.flow = Filled(*kind);
    auto push = kPushes.find(kind->row.type);
    if (kind->push != nullptr) {
      ASSERT_NE(push, kPushes.end()) << "give the push kind a request here";
      base::StringReader body(push->second.body);
      PushRequest req;
      req.path = std::string(push->second.path);
      req.body = &body;
      const PushResult got = a.HTTP(req);
      EXPECT_TRUE(got.error.ok()) << got.error.message();
      EXPECT_EQ(rec.groups, 1);
      EXPECT_FALSE(rec.batches.empty());
    } else {
      EXPECT_EQ(push, kPushes.end());
      base::StringReader body("x");
      PushRequest req;
      req.body = &body;
      const PushResult got = a.HTTP(req);
      EXPECT_EQ(got.error.message(),
                kind->row.mode == kModePush
                    ? std::string(ErrPushKindPending.text)
                    : fmt::format("{} 不支持 HTTP 接入", kind->row.type));
      EXPECT_TRUE(rec.batches.empty());
    }
    // A push kind's data comes through the ingest listener; the runner runs
    // an adapter only when the kind has one, or answers that it has none.
    if (kind->run == nullptr) {
      EXPECT_EQ(a.Run(base::Context::Background()).message(),
                fmt::format("Source {} 没有运行适配器", kind->row.type));
    }
  }
}

}  // namespace
}  // namespace quorvane::source
