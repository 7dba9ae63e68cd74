#pragma once

// The three small settings records of the management server, each stored
// as the compact JSON of all its keys under its own settings key: the
// console's workspace preferences, the administrator session lifetime and
// the MCP endpoint switch.
//
// Thread-safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/base/error.h"
#include "src/base/json/parse.h"
#include "src/base/json/record.h"
#include "src/store/errors.h"
#include "src/store/facets.h"

namespace quorvane::server {

inline constexpr std::string_view kWorkspaceSettingsKey = "workspace-settings";
inline constexpr std::string_view kSecuritySettingsKey = "security-settings";
inline constexpr std::string_view kMcpSettingsKey = "mcp-settings";

struct WorkspaceSettings {
  int64_t default_queue_bytes = 0;
  int64_t refresh_seconds = 0;
  bool animate_flow = false;

  // The values in force when nothing is stored.
  static WorkspaceSettings Defaults() { return {int64_t{1} << 30, 3, true}; }
};

struct SecuritySettings {
  int64_t session_minutes = 0;
};

// As stored and answered.
struct McpSettings {
  bool enabled = false;
};

// As a PUT sends it: `enabled` must be present.
struct McpRequest {
  std::optional<bool> enabled{};
};

inline constexpr auto kWorkspaceSettingsJson =
    base::json::Record<WorkspaceSettings>(
        "workspaceSettings", "server.workspaceSettings",
        base::json::Case::kFold,
        base::json::Field("default_queue_bytes",
                          &WorkspaceSettings::default_queue_bytes),
        base::json::Field("refresh_seconds",
                          &WorkspaceSettings::refresh_seconds),
        base::json::Field("animate_flow", &WorkspaceSettings::animate_flow));
constexpr const auto& JsonRecordOf(const WorkspaceSettings*) {
  return kWorkspaceSettingsJson;
}

inline constexpr auto kSecuritySettingsJson =
    base::json::Record<SecuritySettings>(
        "securitySettings", "server.securitySettings", base::json::Case::kFold,
        base::json::Field("session_minutes",
                          &SecuritySettings::session_minutes));
constexpr const auto& JsonRecordOf(const SecuritySettings*) {
  return kSecuritySettingsJson;
}

inline constexpr auto kMcpSettingsJson = base::json::Record<McpSettings>(
    "mcpSettings", "server.mcpSettings", base::json::Case::kFold,
    base::json::Field("enabled", &McpSettings::enabled));
constexpr const auto& JsonRecordOf(const McpSettings*) {
  return kMcpSettingsJson;
}

inline constexpr auto kMcpRequestJson = base::json::Record<McpRequest>(
    "mcpSettings", "server.mcpSettings", base::json::Case::kFold,
    base::json::Field("enabled", &McpRequest::enabled));
constexpr const auto& JsonRecordOf(const McpRequest*) {
  return kMcpRequestJson;
}

// Limits of the records.
inline constexpr int64_t kMiB = int64_t{1} << 20;
inline constexpr int64_t kMinQueueBytes = kMiB;
inline constexpr int64_t kMaxQueueBytes = int64_t{1} << 40;
inline constexpr int64_t kMinSessionMinutes = 15;
inline constexpr int64_t kMaxSessionMinutes = 1440;
inline constexpr int64_t kDefaultSessionMinutes = 480;

inline constexpr base::ErrorSentinel ErrSessionMinutes{
    "会话有效期需为 15 至 1440 分钟的整数"};

// Reads the record stored under `key` over `*out`: a missing key leaves
// `*out` as it is, stored members replace its members, members beyond the
// record's are ignored; a value that is not valid JSON for the record is
// the decoding error.
template <typename T>
base::Error LoadSetting(store::Configuration& st, std::string_view key,
                        T* out) {
  base::Result<std::string> raw = st.Setting(key);
  if (!raw.ok()) {
    if (raw.error().Is(store::ErrNotFound)) return base::Error();
    return raw.error();
  }
  QV_ASSIGN_OR_RETURN(base::json::Value v, base::json::Parse(*raw));
  return base::json::ReadRecord(v, out);
}

// The compact JSON of a record.
template <typename T>
std::string SettingJson(const T& v) {
  base::JsonWriter w;
  base::json::WriteRecord(w, v);
  return w.str();
}

// The session lifetime stored for start-up: 480 when none is stored; a
// stored value out of range is the error "账户安全设置：" wrapping the
// range message.
base::Result<int64_t> InitialSessionMinutes(store::Configuration& st);

}  // namespace quorvane::server
