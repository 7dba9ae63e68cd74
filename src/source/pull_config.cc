/*
 * Looks up the kind of a flow's source and runs that kind's own check over the settings, or just
 * its number check; a kind without one passes. The remaining functions are the building blocks for
 * such checks. They keep no state, and the checks stop at the first failure.
 */
#include "src/source/pull_config.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

#include "src/base/json/value.h"
#include "src/base/result.h"
#include "src/base/strings.h"
#include "src/base/url.h"
#include "src/source/config.h"
#include "src/source/kind.h"
#include "src/source/registry.h"

namespace quorvane::source {

namespace {

using base::Error;
using base::json::Value;

// A present key must hold a whole number (an integer, or a finite float
// without fraction); the value read by Num must lie in [min, max].
Error IntegerRange(const model::ConfigMap& config, std::string_view key,
                   int64_t def, int64_t min, int64_t max) {
  if (const Value* v = config.Find(key); v != nullptr) {
    // 1000.0 passes, while 10.5, the text "100" and null do not. The finiteness test is needed
    // because trunc leaves infinity unchanged.
    const bool whole = v->kind() == base::json::Kind::kInt64 ||
                       v->kind() == base::json::Kind::kUint64 ||
                       (v->kind() == base::json::Kind::kDouble &&
                        std::isfinite(v->double_value()) &&
                        std::trunc(v->double_value()) == v->double_value());
    if (!whole) return Error::New(fmt::format("{} 须为整数", key));
  }
  // An absent key is read as def, so def itself must lie within the range or leaving the key out
  // would fail.
  const int64_t n = Num(config, key, def);
  if (n < min || n > max) {
    return Error::New(fmt::format("{} 应为 {}–{}", key, min, max));
  }
  return Error();
}

}  // namespace

base::Error IntegerRanges(const model::ConfigMap& config,
                          std::span<const IntRange> ranges) {
  for (const IntRange& r : ranges) {
    QV_RETURN_IF_ERROR(IntegerRange(config, r.key, r.def, r.min, r.max));
  }
  return Error();
}

base::Error ValidatePullConfig(const model::Flow& flow) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.check == nullptr) return Error();
  return kind.check(flow.source.config);
}

base::Error ValidatePullNumbers(const model::Flow& flow) {
  const Kind& kind = KindOf(flow.source.type);
  if (kind.check_numbers == nullptr) return Error();
  return kind.check_numbers(flow.source.config);
}

base::Error HttpEndpoint(std::string_view url) {
  base::Result<base::URL> u = base::ParseURL(url);
  // The parsed parts may be read only after ok() has held, so that test stays first. User
  // information is refused by its presence, even if it is empty.
  if (!u.ok() || u->host.empty() ||
      (u->scheme != "http" && u->scheme != "https") || u->user.has_value() ||
      !u->fragment.empty() || !u->raw_fragment.empty()) {
    return Error::New("目标须为不含凭证或片段的 HTTP(S) URL");
  }
  return Error();
}

std::vector<std::string> ConfigList(const model::ConfigMap& config,
                                    std::string_view key) {
  std::vector<std::string> items;
  if (const Value* v = config.Find(key); v != nullptr && v->is_string()) {
    items.push_back(v->string_value());
  } else {
    items = Strings(config, key);
  }
  std::vector<std::string> out;
  for (const std::string& item : items) {
    size_t start = 0;
    // For "a\n" start reaches 2, the size, and one last empty piece is looked at and dropped; then
    // start becomes 3 and the loop ends. The pair "\r\n" likewise leaves an empty piece between
    // its two characters.
    while (start <= item.size()) {
      size_t stop = item.find_first_of("\r\n", start);
      if (stop == std::string::npos) stop = item.size();
      const std::string_view line =
          base::TrimSpace(std::string_view(item).substr(start, stop - start));
      if (!line.empty()) out.emplace_back(line);
      start = stop + 1;
    }
  }
  return out;
}

}  // namespace quorvane::source
