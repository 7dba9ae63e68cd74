#include "src/destination/kinds/azure_blob.h"

#include <string>

#include "src/base/strconv.h"
#include "src/base/url.h"
#include "src/destination/checks.h"
#include "src/kind/config.h"

namespace quorvane::destination::kinds::azure_blob {
namespace {

using base::Error;

// Azure's container names: 3 to 63 bytes of lower-case letters, digits and
// hyphens, beginning and ending with a letter or digit, no two hyphens in a
// row.
bool Container(std::string_view s) {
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

// The first value of `key` in parsed query values, or empty.
std::string_view First(const base::URLValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() || it->second.empty()
             ? std::string_view()
             : std::string_view(it->second.front());
}

}  // namespace

Error Check(const model::Destination& d) {
  const base::json::Value& config = d.config;
  if (!Container(kind::String(config, "container"))) {
    return Error::New("Azure container 应为 3–63 位小写字母、数字或单个连字符");
  }
  base::Result<base::URL> u =
      base::ParseURL(RecordOrSetting(d.url, config, "url"));
  if (!u.ok() || !u->raw_query.empty()) {
    return Error::New("Azure URL 不含 SAS 或其他查询参数；SAS 填入独立字段");
  }
  const std::string_view mode = kind::String(config, "auth_mode", "default");
  if (mode == "default") {
    if (u->scheme != "https")
      return Error::New("Azure 默认身份认证须使用 HTTPS");
    return Error();
  }
  if (mode == "shared_key") {
    if (kind::String(config, "account_name").empty()) {
      return Error::New("Azure Shared Key 缺少 account_name");
    }
    base::Result<std::string> key =
        base::Base64Decode(kind::String(config, "account_secret"));
    if (!key.ok() || key->empty()) {
      return Error::New("Azure account_secret 须为有效 Base64 账户密钥");
    }
    return Error();
  }
  if (mode == "sas") {
    std::string_view sas = kind::String(config, "sas_token");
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

}  // namespace quorvane::destination::kinds::azure_blob
