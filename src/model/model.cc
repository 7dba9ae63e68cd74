/*
 * Implements checks that report the first problem found as an error with a user-facing message.
 * Destination validation resolves the kind first and applies the URL and token rules just to the
 * default one. Routing validation walks the rules in order and hands each condition tree to a
 * recursive check that carries its depth down. None of them changes the record it inspects.
 */
#include "src/model/model.h"

#include <fmt/format.h>

#include <set>

#include "src/base/strconv.h"
#include "src/base/strings.h"
#include "src/base/url.h"

namespace quorvane::model {

std::string_view Destination::Kind() const {
  // The view points into this object's type or at a static constant, so it must not outlive the
  // destination or a change to type.
  return type.empty() ? kDefaultDestinationKind : std::string_view(type);
}

base::Error Destination::Validate() const {
  if (base::IsBlank(name)) return base::Error::New("目标名称不能为空");
  if (Kind() != kDefaultDestinationKind) return base::Error();
  base::Result<base::URL> u = base::ParseURL(url);
  if (!u.ok() || u->host.empty() ||
      (u->scheme != "http" && u->scheme != "https") || u->user ||
      !u->fragment.empty()) {
    return base::Error::New("目标必须是无用户信息的 HTTP(S) URL");
  }
  if (!u->raw_query.empty()) {
    return base::Error::New("Token 请放在独立字段中，URL 不允许查询参数");
  }
  if (token.empty()) return base::Error::New("目标名称和 Token 不能为空");
  return base::Error();
}

base::Error RouteCondition::Validate(int depth) const {
  if (!match.empty() || conditions.has_value()) {
    // Leaves skip this limit: with the root at 1, an eighth nested group passes, as do its leaves
    // at depth 9, while a ninth group fails. Testing before the loop below also bounds the
    // recursion.
    if (depth > kMaxConditionDepth) {
      return base::Error::New("分流条件组最多嵌套 8 层");
    }
    if ((match != "all" && match != "any") || !conditions ||
        conditions->empty()) {
      return base::Error::New("条件组必须选择 all/any 并至少包含一个条件");
    }
    if (!tag.empty() || !op.empty() || !value.empty()) {
      return base::Error::New("条件组不能同时包含 Tag 比较");
    }
    for (const RouteCondition& child : *conditions) {
      QV_RETURN_IF_ERROR(child.Validate(depth + 1));
    }
    return base::Error();
  }
  if (base::IsBlank(tag)) return base::Error::New("分流条件需要指定 Tag 名");
  if (!op.empty() && op != "eq" && op != "neq" && op != "exists" &&
      op != "not_exists") {
    return base::Error::New(
        fmt::format("不支持的分流操作符 {}", base::Quote(op)));
  }
  return base::Error();
}

base::Error Routing::Validate() const {
  if (!rules || rules->empty()) {
    return base::Error::New("分流需要至少一条规则");
  }
  const bool tag_blank = base::IsBlank(tag);
  // Holds views into the rules' own strings, which stay put during the loop. Rules with a
  // condition tree leave through continue and never reserve their value.
  std::set<std::string_view> values;
  int number = 0;
  for (const RouteRule& rule : *rules) {
    ++number;
    if (rule.Outputs().empty()) {
      return base::Error::New(
          fmt::format("分流值 {} 未选择 Destination", base::Quote(rule.value)));
    }
    if (rule.when) {
      if (base::Error err = rule.when->Validate(1); !err.ok()) {
        return base::Error::Wrap(
            fmt::format("分流规则 {}: {}", number, err.message()), err);
      }
      continue;
    }
    if (tag_blank) {
      return base::Error::New(fmt::format("分流规则 {} 缺少条件", number));
    }
    if (!values.insert(rule.value).second) {
      return base::Error::New(fmt::format(
          "分流值 {} 重复，每个值只能对应一个目标", base::Quote(rule.value)));
    }
  }
  return base::Error();
}

base::Error Validate(const std::optional<Routing>& routing) {
  return routing ? routing->Validate() : base::Error();
}

}  // namespace quorvane::model
