// The configuration rules of the cloud kinds, run by destination
// validation right after the kind is known.

#include <string>

#include "src/base/json/parse.h"
#include "src/base/strconv.h"
#include "src/base/url.h"
#include "src/destination/config.h"
#include "src/destination/validate.h"

namespace quorvane::destination {
namespace {

using base::Error;
using base::json::Value;

// Azure's container names: 3 to 63 bytes of lower-case letters, digits and
// hyphens, beginning and ending with a letter or digit, no two hyphens in a
// row.
bool AzureContainer(std::string_view s) {
  if (s.size() < 3 || s.size() > 63) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum) continue;
    if (c != '-' || i == 0 || i + 1 == s.size() || s[i - 1] == '-') {
      return false;
    }
  }
  return true;
}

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

// The first value of `key` in parsed query values, or empty.
std::string_view First(const base::URLValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty()
             ? std::string_view()
             : std::string_view(it->second.front());
}

Error ValidateAzure(const model::Destination& d) {
  const Value& config = d.config;
  if (!AzureContainer(StringSetting(config, "container"))) {
    return Error::New("Azure container 应为 3–63 位小写字母、数字或单个连字符");
  }
  const std::string_view raw =
      d.url.empty() ? StringSetting(config, "url") : std::string_view(d.url);
  base::Result<base::URL> u = base::ParseURL(raw);
  if (!u.ok() || !u->raw_query.empty()) {
    return Error::New("Azure URL 不含 SAS 或其他查询参数；SAS 填入独立字段");
  }
  const std::string_view mode = StringSettingOr(config, "auth_mode", "default");
  if (mode == "default") {
    if (u->scheme != "https")
      return Error::New("Azure 默认身份认证须使用 HTTPS");
    return Error();
  }
  if (mode == "shared_key") {
    if (StringSetting(config, "account_name").empty()) {
      return Error::New("Azure Shared Key 缺少 account_name");
    }
    base::Result<std::string> key =
        base::Base64Decode(StringSetting(config, "account_secret"));
    if (!key.ok() || key->empty()) {
      return Error::New("Azure account_secret 须为有效 Base64 账户密钥");
    }
    return Error();
  }
  if (mode == "sas") {
    std::string_view sas = StringSetting(config, "sas_token");
    if (!sas.empty() && sas.front() == '?') sas.remove_prefix(1);
    Error parse_error;
    const base::URLValues values = base::ParseQuery(sas, &parse_error);
    if (!parse_error.ok() || First(values, "sig").empty()) {
      return Error::New("Azure sas_token 缺少有效签名");
    }
    if (First(values, "sr") == "c") return Error();
    if (First(values, "ss").find('b') != std::string_view::npos &&
        First(values, "srt").find('o') != std::string_view::npos) {
      return Error();
    }
    return Error::New(
        "Azure SAS 须为容器范围，或允许 Blob 对象的账户范围；不支持单个 Blob "
        "范围");
  }
  return Error::New("Azure auth_mode 应为 default、shared_key 或 sas");
}

}  // namespace

Error ValidateCloudDestination(const model::Destination& d) {
  const std::string_view kind = d.Kind();
  const Value& config = d.config;
  if (kind == "aws_cloudwatch_logs" || kind == "gcp_cloud_storage" ||
      kind == "gcp_stackdriver_logs") {
    const std::string_view endpoint = StringSetting(config, "endpoint");
    if (!endpoint.empty()) {
      base::Result<base::URL> u = base::ParseURL(endpoint);
      if (!u.ok() || !u->raw_query.empty() || !u->fragment.empty()) {
        return Error::New(
            "云平台 endpoint 不包含查询凭证或片段；认证使用独立字段");
      }
    }
  }
  if (kind == "azure_blob") return ValidateAzure(d);
  if (kind == "aws_cloudwatch_logs") {
    if (!LogGroupName(StringSetting(config, "log_group_name")) ||
        !LogStreamName(StringSetting(config, "log_stream_name"))) {
      return Error::New("CloudWatch 日志组或日志流名称无效");
    }
    if (StringSetting(config, "access_key").empty() !=
        StringSetting(config, "secret_key").empty()) {
      return Error::New(
          "AWS Access Key 与 Secret Key 须同时填写，或留空使用 Worker 凭证链");
    }
    return Error();
  }
  if (kind == "gcp_cloud_storage" || kind == "gcp_stackdriver_logs") {
    const std::string_view credentials =
        StringSetting(config, "credentials_json");
    if (!credentials.empty() && !base::json::Parse(credentials).ok()) {
      return Error::New("GCP credentials_json 应为有效 JSON");
    }
  }
  if (kind == "gcp_stackdriver_logs") {
    const std::string* resource_type = FindString(config, "resource_type");
    if (StringSetting(config, "project").find_first_of("/\r\n") !=
            std::string_view::npos ||
        StringSetting(config, "log_id").size() > 512 ||
        (resource_type != nullptr && resource_type->empty())) {
      return Error::New("Cloud Logging 项目、日志 ID 或资源类型无效");
    }
    if (const Value* labels = config.Find("resource_labels")) {
      bool ok = labels->is_object();
      if (ok) {
        for (const auto& member : labels->object()) {
          if (member.first.empty() || !member.second.is_string()) ok = false;
        }
      }
      if (!ok) return Error::New("resource_labels 应为字符串值 JSON 对象");
    }
  }
  return Error();
}

}  // namespace quorvane::destination
