#include "src/destination/kinds/aws_cloudwatch_logs.h"

#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::aws_cloudwatch_logs {
namespace {

bool LogGroupName(std::string_view s) {
  if (s.empty() || s.size() > 512) return false;
  for (const char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                    (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                    c == '_' || c == '/' || c == '#';
    if (!ok) return false;
  }
  return true;
}

bool LogStreamName(std::string_view s) {
  return !s.empty() && s.size() <= 512 &&
         s.find_first_of(":*\r\n") == std::string_view::npos;
}

}  // namespace

base::Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(config));
  if (!LogGroupName(kind::String(config, "log_group_name")) ||
      !LogStreamName(kind::String(config, "log_stream_name"))) {
    return base::Error::New("CloudWatch 日志组或日志流名称无效");
  }
  if (kind::String(config, "access_key").empty() !=
      kind::String(config, "secret_key").empty()) {
    return base::Error::New(
        "AWS Access Key 与 Secret Key 须同时填写，或留空使用 Worker 凭证链");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::aws_cloudwatch_logs
