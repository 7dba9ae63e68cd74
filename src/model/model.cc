#include "src/model/model.h"

#include <fmt/format.h>

#include <set>

#include "src/base/strconv.h"
#include "src/base/url.h"

namespace quorvane::model {

namespace {

// Decodes one UTF-8 sequence at `s[i]`; returns its length, or 0 when the
// bytes there do not form a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n = 0;
  char32_t r = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

// Unicode White_Space, which a name typed with full-width or no-break
// spaces must count as blank.
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// True when the text is empty or only white space.
bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    const size_t n = DecodeRune(s, i, &r);
    if (n == 0 || !IsSpaceRune(r)) return false;
    i += n;
  }
  return true;
}

}  // namespace

std::string_view Destination::Kind() const {
  return type.empty() ? kDefaultDestinationKind : std::string_view(type);
}

base::Error Destination::Validate() const {
  if (IsBlank(name)) return base::Error::New("目标名称不能为空");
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
  if (IsBlank(tag)) return base::Error::New("分流条件需要指定 Tag 名");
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
  const bool tag_blank = IsBlank(tag);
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
