#include "src/server/settings.h"

#include "src/server/auth.h"
#include "src/server/body.h"
#include "src/server/server.h"

namespace quorvane::server {

namespace {

constexpr std::string_view kSaveFailed = "设置保存失败，请稍后重试";

}  // namespace

base::Result<int64_t> InitialSessionMinutes(store::Configuration& st) {
  SecuritySettings s{kDefaultSessionMinutes};
  QV_RETURN_IF_ERROR(LoadSetting(st, kSecuritySettingsKey, &s));
  if (s.session_minutes < kMinSessionMinutes ||
      s.session_minutes > kMaxSessionMinutes) {
    return store::WrapPrefix("账户安全设置：", ErrSessionMinutes);
  }
  return s.session_minutes;
}

void Server::GetWorkspace(http::Request&, http::Response& w) {
  WorkspaceSettings s = WorkspaceSettings::Defaults();
  if (base::Error err = LoadSetting(store_, kWorkspaceSettingsKey, &s);
      !err.ok()) {
    Fail(w, err);
    return;
  }
  WriteRecordReply(w, s);
}

void Server::PutWorkspace(http::Request& r, http::Response& w) {
  WorkspaceSettings s;
  if (!ReadBody(r, w, &s)) return;
  if (s.default_queue_bytes < kMinQueueBytes ||
      s.default_queue_bytes > kMaxQueueBytes ||
      s.default_queue_bytes % kMiB != 0) {
    http::WriteError(w, "默认队列容量需为 1 至 1048576 MiB 的整数", 400);
    return;
  }
  if (s.refresh_seconds < 3 || s.refresh_seconds > 60) {
    http::WriteError(w, "刷新间隔需为 3 至 60 秒的整数", 400);
    return;
  }
  if (!store_.SetSetting(kWorkspaceSettingsKey, SettingJson(s)).ok()) {
    http::WriteError(w, kSaveFailed, 503);
    return;
  }
  WriteRecordReply(w, s);
}

void Server::GetSecurity(http::Request&, http::Response& w) {
  WriteRecordReply(w, SecuritySettings{auth_->session_minutes()});
}

void Server::PutSecurity(http::Request& r, http::Response& w) {
  SecuritySettings s;
  if (!ReadBody(r, w, &s)) return;
  if (s.session_minutes < kMinSessionMinutes ||
      s.session_minutes > kMaxSessionMinutes) {
    http::WriteError(w, ErrSessionMinutes.text, 400);
    return;
  }
  base::Error err = auth_->SetSessionMinutes(s.session_minutes, [&] {
    return store_.SetSetting(kSecuritySettingsKey, SettingJson(s));
  });
  if (!err.ok()) {
    http::WriteError(w, kSaveFailed, 503);
    return;
  }
  WriteRecordReply(w, s);
}

void Server::GetMcp(http::Request&, http::Response& w) {
  base::ReaderLock l(&mcp_mu_);
  WriteRecordReply(w, McpSettings{mcp_enabled_});
}

void Server::PutMcp(http::Request& r, http::Response& w) {
  McpRequest req;
  if (!ReadBody(r, w, &req)) return;
  if (!req.enabled) {
    http::WriteError(w, "请指定 MCP 开关状态", 400);
    return;
  }
  const McpSettings s{*req.enabled};
  base::WriterLock l(&mcp_mu_);
  if (!store_.SetSetting(kMcpSettingsKey, SettingJson(s)).ok()) {
    http::WriteError(w, kSaveFailed, 503);
    return;
  }
  mcp_enabled_ = s.enabled;
  WriteRecordReply(w, s);
}

}  // namespace quorvane::server
