#include "src/destination/kinds/gcp_stackdriver_logs.h"

#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::gcp_stackdriver_logs {

base::Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  QV_RETURN_IF_ERROR(CheckCloudEndpoint(config));
  QV_RETURN_IF_ERROR(CheckCloudCredentials(config));
  const std::string* resource_type = kind::FindString(config, "resource_type");
  if (kind::String(config, "project").find_first_of("/\r\n") !=
          std::string_view::npos ||
      kind::String(config, "log_id").size() > 512 ||
      (resource_type != nullptr && resource_type->empty())) {
    return base::Error::New("Cloud Logging 项目、日志 ID 或资源类型无效");
  }
  if (const base::json::Value* labels = config.Find("resource_labels")) {
    bool ok = labels->is_object();
    if (ok) {
      for (const auto& member : labels->object()) {
        if (member.first.empty() || !member.second.is_string()) ok = false;
      }
    }
    if (!ok) return base::Error::New("resource_labels 应为字符串值 JSON 对象");
  }
  return base::Error();
}

}  // namespace quorvane::destination::kinds::gcp_stackdriver_logs
