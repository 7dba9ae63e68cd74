/*
 * Brings log status texts to a canonical form and applies that to a point input. `NormalizeStatus`
 * searches a constant alias table; `ProcLoggingStatus` reads the point's status, writes the
 * normalised text back unless told not to, and then compares it with the caller's ignore list.
 */
#include "src/lang/status.h"

#include <algorithm>
#include <utility>

#include "src/base/strings.h"

namespace quorvane::lang {
namespace {

struct Alias {
  std::string_view alias;  // lower case
  std::string_view status;
};

// Sorted by alias.
constexpr Alias kStatusAliases[] = {
    {"a", "alert"},       {"alert", "alert"},
    {"c", "critical"},    {"critical", "critical"},
    {"d", "debug"},       {"debug", "debug"},
    {"e", "error"},       {"emerg", "emerg"},
    {"error", "error"},   {"f", "emerg"},
    {"i", "info"},        {"info", "info"},
    {"n", "notice"},      {"notice", "notice"},
    {"o", "OK"},          {"ok", "OK"},
    {"s", "OK"},          {"trace", "debug"},
    {"verbose", "debug"}, {"w", "warning"},
    {"warn", "warning"},  {"warning", "warning"},
};
static_assert(std::size(kStatusAliases) == 22);
static_assert(std::is_sorted(std::begin(kStatusAliases),
                             std::end(kStatusAliases),
                             [](const Alias& a, const Alias& b) {
                               // `<=` instead of `<` makes the check fail on equal neighbours too,
                               // so a duplicate alias stops the build.
                               return a.alias <= b.alias;
                             }),
              "aliases must be sorted and unique");

constexpr std::string_view kDefaultStatus = "info";

}  // namespace

// Binary search over the lower-cased text: "WARN" finds "warn" and gives "warning", while "Err"
// has no entry and comes back as "err".
std::string NormalizeStatus(std::string_view status) {
  std::string lower = base::ToLower(status);
  auto it = std::lower_bound(
      std::begin(kStatusAliases), std::end(kStatusAliases), lower,
      [](const Alias& a, std::string_view s) { return a.alias < s; });
  if (it != std::end(kStatusAliases) && it->alias == lower) {
    return std::string(it->status);
  }
  if (lower.empty()) return std::string(kDefaultStatus);
  return lower;
}

void ProcLoggingStatus(ptinput::PlInputPt* pt, bool disable_add_status_field,
                       std::span<const std::string> ignore_status) {
  using pelidra::ast::DType;
  using pelidra::ast::Value;
  Value v;
  DType kind = DType::kNil;
  std::string status(kDefaultStatus);
  // A missing key or a value that isn't text leaves the default "info" in place.
  if (pt->Get("status", &v, &kind).ok() && kind == DType::kStr) {
    status = std::move(std::get<std::string>(v));
  }
  if (!disable_add_status_field) {
    status = NormalizeStatus(status);
    pt->Set("status", Value(status), DType::kStr);
  }
  if (ignore_status.empty()) return;
  // Lower-cased again because the canonical "OK" is upper case.
  const std::string lower = base::ToLower(status);
  for (const std::string& entry : ignore_status) {
    // Entries are not resolved as aliases: "o" does not match a status of "OK".
    if (base::ToLower(entry) == lower) {
      pt->MarkDrop(true);
      return;
    }
  }
}

}  // namespace quorvane::lang
