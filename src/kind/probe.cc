/*
 * Reports the outcome of a probe and builds the headers it sends. ServiceOutcome and
 * ProtocolOutcome turn one error into checks. DestinationHeaders and SourceHeaders fill a Headers
 * object through Set, which replaces an existing name, so the order of their calls decides which
 * credential wins. UrlEntries stands apart and only reads a URL setting.
 */
#include "src/kind/probe.h"

#include <utility>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/kind/config.h"

namespace quorvane::kind {

std::string_view CheckStateName(CheckState state) {
  switch (state) {
    case CheckState::kPassed:
      return "passed";
    case CheckState::kUnknown:
      return "unknown";
    case CheckState::kFailed:
      return "failed";
  }
  // Reached only by a value outside the enum, which then counts as failed and not as passed.
  return "failed";
}

void ServiceOutcome(Checks& checks, const base::Error& err) {
  // A failure writes this one check alone; the permission check follows only a pass, where it
  // marks what the probe did not test.
  if (!err.ok()) {
    checks.Add(
        "protocol", CheckState::kFailed,
        "只读协议/资源检查失败，请检查地址、认证、资源是否存在及读取权限");
    return;
  }
  checks.Add("protocol", CheckState::kPassed,
             "只读协议/资源检查通过，当前探测请求已获接受");
  checks.Add(
      "resource_permission", CheckState::kUnknown,
      "本次不订阅、消费或发送业务数据；未验证实际接收/写入权限与数据格式");
}

void ProtocolOutcome(Checks& checks, const base::Error& err) {
  if (!err.ok()) {
    checks.Add("protocol", CheckState::kFailed,
               "协议连接或认证失败，请检查地址、凭证、证书和服务端权限");
    return;
  }
  checks.Add("protocol", CheckState::kPassed,
             "只读协议请求通过；连接和当前请求的认证可用");
  checks.Add("resource_permission", CheckState::kUnknown,
             "尚未验证业务资源的读取/写入权限或数据格式；未消费或发送业务数据");
}

void Headers::Set(std::string_view name, std::string value) {
  // The name is made canonical before the search, so "authorization" and "Authorization" share one
  // entry. A replaced value keeps its place in the list.
  std::string canonical = base::CanonicalHeaderKey(name);
  for (Header& h : list_) {
    if (h.name == canonical) {
      h.value = std::move(value);
      return;
    }
  }
  list_.push_back({std::move(canonical), std::move(value)});
}

// User "u" with password "p" encodes "u:p" and gives "Basic dTpw"; an empty password still leaves
// the colon, giving "Basic dTo=".
void Headers::SetBasic(std::string_view user, std::string_view password) {
  std::string pair(user);
  pair += ':';
  pair += password;
  Set("Authorization", "Basic " + base::Base64Encode(pair));
}

void Headers::SetCustom(const base::json::Value& config) {
  const base::json::Value* extra = config.Find("headers");
  if (extra == nullptr || !extra->is_object()) return;
  for (const auto& [name, value] : extra->object()) {
    if (value.is_string()) {
      Set(name, value.string_value());
    } else if (value.is_bool()) {
      Set(name, value.bool_value() ? "true" : "false");
    } else {
      base::Result<std::string> text = base::json::Marshal(value);
      // A value that cannot be written as JSON still sets its name, with an empty value, and so
      // replaces an earlier one.
      Set(name, text.ok() ? std::move(*text) : std::string());
    }
  }
}

std::vector<Header> Headers::Metadata() const {
  std::vector<Header> out;
  for (const Header& h : list_) {
    // Only the returned copy lacks the empty entries; list() still shows them.
    if (h.value.empty()) continue;
    out.push_back({base::ToLower(h.name), h.value});
  }
  return out;
}

void SetDestinationAuth(Headers& headers, const base::json::Value& config,
                        std::string_view scheme) {
  const std::string_view user = String(config, "username");
  // A username ends the choice here, so a token set beside it is ignored. With neither, no
  // Authorization header is added.
  if (!user.empty()) {
    headers.SetBasic(user, String(config, "password"));
    return;
  }
  const std::string_view token = String(config, "token");
  if (!token.empty())
    headers.Set("Authorization", std::string(scheme) += token);
}

Headers DestinationHeaders(const base::json::Value& config) {
  Headers headers;
  // Credentials must go in first: a custom "authorization" entry then replaces them, and swapping
  // the two calls would reverse that.
  SetDestinationAuth(headers, config, "Bearer ");
  headers.SetCustom(config);
  return headers;
}

Headers SourceHeaders(const base::json::Value& config,
                      std::string_view token_scheme) {
  Headers headers;
  // The custom headers go in first here, so credentials replace them. Both tests below run, so
  // with a username and a token the token is what remains.
  headers.SetCustom(config);
  const std::string_view user = String(config, "username");
  if (!user.empty()) headers.SetBasic(user, String(config, "password"));
  const std::string_view token = String(config, "token");
  if (!token.empty()) {
    headers.Set("Authorization", std::string(token_scheme) += token);
  }
  return headers;
}

// Unlike Strings in config.cc, this skips list elements that are not strings, and "" gives one
// empty entry: ["a",1,"b"] gives "a", "b".
std::vector<std::string> UrlEntries(const base::json::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr) return out;
  if (value->is_array()) {
    for (const base::json::Value& e : value->array()) {
      if (e.is_string()) out.push_back(e.string_value());
    }
  } else if (value->is_string()) {
    for (std::string_view part : base::Split(value->string_value(), '\n')) {
      out.emplace_back(part);
    }
  }
  return out;
}

}  // namespace quorvane::kind
