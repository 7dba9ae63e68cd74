#include "src/server/settings.h"

#include <gtest/gtest.h>

#include <string>

#include "src/server/server_test_util.h"

namespace quorvane::server {
namespace {

class SettingsTest : public ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    Start();
    session_ = Login();
  }
  http::Response Get(std::string_view what) {
    return Do(AsSession(
        session_, MakeRequest("GET", "/api/v1/settings/" + std::string(what))));
  }
  http::Response Put(std::string_view what, std::string body) {
    return Do(AsSession(
        session_, MakeRequest("PUT", "/api/v1/settings/" + std::string(what),
                              std::move(body))));
  }

  Session session_;
};

constexpr char kQueueMessage[] = "默认队列容量需为 1 至 1048576 MiB 的整数\n";
constexpr char kRefreshMessage[] = "刷新间隔需为 3 至 60 秒的整数\n";

TEST_F(SettingsTest, Workspace) {
  http::Response defaults = Get("workspace");
  EXPECT_EQ(defaults.status(), 200);
  EXPECT_EQ(defaults.body(),
            "{\"default_queue_bytes\":1073741824,\"refresh_seconds\":3,"
            "\"animate_flow\":true}\n");
  struct Case {
    const char* label;
    std::string body;
    int status;
    const char* reply;
  } cases[] = {
      {"only the refresh interval: the missing quota is 0",
       R"({"refresh_seconds":10})", 400, kQueueMessage},
      {"1 TiB", R"({"default_queue_bytes":1099511627776,"refresh_seconds":3})",
       200,
       "{\"default_queue_bytes\":1099511627776,\"refresh_seconds\":3,"
       "\"animate_flow\":false}\n"},
      {"1 TiB plus 1 MiB",
       R"({"default_queue_bytes":1099512676352,"refresh_seconds":3})", 400,
       kQueueMessage},
      {"1.5 MiB", R"({"default_queue_bytes":1572864,"refresh_seconds":3})", 400,
       kQueueMessage},
      {"below 1 MiB", R"({"default_queue_bytes":0,"refresh_seconds":3})", 400,
       kQueueMessage},
      {"refresh 2", R"({"default_queue_bytes":1048576,"refresh_seconds":2})",
       400, kRefreshMessage},
      {"refresh 61", R"({"default_queue_bytes":1048576,"refresh_seconds":61})",
       400, kRefreshMessage},
      {"fractional", R"({"default_queue_bytes":1048576.5,"refresh_seconds":3})",
       400, "请求格式不正确\n"},
      {"refresh 60 with animation",
       R"({"default_queue_bytes":1048576,"refresh_seconds":60,"animate_flow":true})",
       200,
       "{\"default_queue_bytes\":1048576,\"refresh_seconds\":60,"
       "\"animate_flow\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    http::Response w = Put("workspace", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
  }
  // Without animate_flow the record saves false, not the default.
  ASSERT_EQ(
      Put("workspace", R"({"default_queue_bytes":1048576,"refresh_seconds":5})")
          .status(),
      200);
  EXPECT_EQ(Get("workspace").body(),
            "{\"default_queue_bytes\":1048576,\"refresh_seconds\":5,"
            "\"animate_flow\":false}\n");
  // A stored record with one key reads back with the other defaults; keys
  // beyond the record's are ignored.
  ASSERT_TRUE(store_
                  ->SetSetting(kWorkspaceSettingsKey,
                               R"({"refresh_seconds":7,"theme":"dark"})")
                  .ok());
  EXPECT_EQ(Get("workspace").body(),
            "{\"default_queue_bytes\":1073741824,\"refresh_seconds\":7,"
            "\"animate_flow\":true}\n");
  ASSERT_TRUE(
      store_->SetSetting(kWorkspaceSettingsKey, R"({"refresh_seconds":"7"})")
          .ok());
  http::Response bad = Get("workspace");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_EQ(bad.body(),
            "json: cannot unmarshal string into Go struct field "
            "workspaceSettings.refresh_seconds of type int64\n");
}

TEST_F(SettingsTest, WorkspaceKeptWhenTheStoreRefuses) {
  ASSERT_EQ(
      Put("workspace", R"({"default_queue_bytes":2097152,"refresh_seconds":4})")
          .status(),
      200);
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/1);
  http::Response w = Put(
      "workspace", R"({"default_queue_bytes":3145728,"refresh_seconds":9})");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "设置保存失败，请稍后重试\n");
  Restart();
  session_ = Login();
  EXPECT_EQ(Get("workspace").body(),
            "{\"default_queue_bytes\":2097152,\"refresh_seconds\":4,"
            "\"animate_flow\":false}\n");
}

TEST_F(SettingsTest, Security) {
  EXPECT_EQ(Get("security").body(), "{\"session_minutes\":480}\n");
  struct Case {
    int64_t minutes;
    int status;
  } cases[] = {{15, 200}, {1440, 200}, {14, 400}, {1441, 400}, {0, 400}};
  int64_t in_force = 480;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.minutes);
    http::Response w = Put(
        "security", R"({"session_minutes":)" + std::to_string(c.minutes) + "}");
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) {
      in_force = c.minutes;
      EXPECT_EQ(w.body(),
                "{\"session_minutes\":" + std::to_string(c.minutes) + "}\n");
    } else {
      EXPECT_EQ(w.body(), "会话有效期需为 15 至 1440 分钟的整数\n");
    }
    EXPECT_EQ(Get("security").body(),
              "{\"session_minutes\":" + std::to_string(in_force) + "}\n");
  }
  // A refused store write keeps the lifetime in force.
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/1);
  EXPECT_EQ(Put("security", R"({"session_minutes":60})").status(), 503);
  EXPECT_EQ(Get("security").body(), "{\"session_minutes\":1440}\n");
}

TEST_F(SettingsTest, StoredLifetimeIsCheckedAtStart) {
  struct Case {
    const char* stored;
    const char* want;  // empty: starts
  } cases[] = {
      {R"({"session_minutes":15})", ""},
      {R"({"other":1})", ""},
      {R"({"session_minutes":5})",
       "账户安全设置：会话有效期需为 15 至 1440 分钟的整数"},
      {R"({"session_minutes":1441})",
       "账户安全设置：会话有效期需为 15 至 1440 分钟的整数"},
      {R"({"session_minutes":"x"})",
       "json: cannot unmarshal string into Go struct field "
       "securitySettings.session_minutes of type int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    server_.reset();
    ASSERT_TRUE(store_->SetSetting(kSecuritySettingsKey, c.stored).ok());
    auto s = NewServer();
    EXPECT_EQ(s.ok() ? "" : s.error().message(), c.want);
    if (!s.ok()) {
      EXPECT_TRUE(*c.want == 'j' || s.error().Is(ErrSessionMinutes));
    }
  }
}

TEST_F(SettingsTest, McpSwitch) {
  EXPECT_EQ(Get("mcp").body(), "{\"enabled\":false}\n");
  EXPECT_FALSE(server_->McpEnabled());
  struct Case {
    const char* body;
    int status;
    const char* reply;
    bool enabled;
  } cases[] = {
      {"{}", 400, "请指定 MCP 开关状态\n", false},
      {R"({"enabled":null})", 400, "请指定 MCP 开关状态\n", false},
      {R"({"enabled":"yes"})", 400, "请求格式不正确\n", false},
      {R"({"enabled":true})", 200, "{\"enabled\":true}\n", true},
      {R"({"Enabled":false})", 200, "{\"enabled\":false}\n", false},
      {R"({"enabled":true})", 200, "{\"enabled\":true}\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response w = Put("mcp", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.reply);
    EXPECT_EQ(server_->McpEnabled(), c.enabled);
  }
  env_.FailNext(testing::FaultOp::kWrite, /*skip=*/1);
  EXPECT_EQ(Put("mcp", R"({"enabled":false})").status(), 503);
  EXPECT_TRUE(server_->McpEnabled());
  Restart();
  EXPECT_TRUE(server_->McpEnabled());

  server_.reset();
  ASSERT_TRUE(store_->SetSetting(kMcpSettingsKey, "not json").ok());
  EXPECT_FALSE(NewServer().ok());
}

}  // namespace
}  // namespace quorvane::server
