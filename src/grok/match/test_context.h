#pragma once

// A compile context over plain maps for the package's tests.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/grok/match/program.h"

namespace quorvane::grok::match {

class MapContext : public CompileContext {
 public:
  // Names with a built-in definition; the storage holds nothing else unless
  // `patterns` says so.
  std::map<std::string, std::string, std::less<>> defaults;
  std::map<std::string, std::string, std::less<>> patterns;
  std::map<std::string, int64_t, std::less<>> slots;

  bool ParseRef(std::string_view body, RefInfo* ref) const override {
    const size_t c1 = body.find(':');
    ref->name = std::string(body.substr(0, c1));
    ref->alias.clear();
    ref->has_type = false;
    if (ref->name.empty()) return false;
    if (c1 == std::string_view::npos) return true;
    const std::string_view rest = body.substr(c1 + 1);
    const size_t c2 = rest.find(':');
    ref->alias = std::string(rest.substr(0, c2));
    ref->has_type = c2 != std::string_view::npos;
    return !ref->alias.empty();
  }
  std::optional<std::string> PatternText(std::string_view name) const override {
    auto it = patterns.find(name);
    if (it != patterns.end()) return it->second;
    auto d = defaults.find(name);
    if (d != defaults.end()) return d->second;
    return std::nullopt;
  }
  std::optional<std::string_view> DefaultDefinition(
      std::string_view name) const override {
    auto it = defaults.find(name);
    if (it == defaults.end()) return std::nullopt;
    return std::string_view(it->second);
  }
  int64_t CaptureIndex(std::string_view alias) const override {
    auto it = slots.find(alias);
    return it == slots.end() ? -1 : it->second;
  }
};

// A context whose primitive names all keep their built-in definitions and
// whose captures are w, n, x, a, b, m, y in slots 0 to 6.
inline MapContext DefaultTestContext() {
  MapContext ctx;
  for (const char* name :
       {"WORD", "NOTSPACE", "HOST", "HOSTNAME", "IPORHOST", "NUMBER",
        "BASE10NUM", "INT", "POSINT", "NONNEGINT", "MONTH", "DAY", "TIME",
        "YEAR", "MONTHNUM", "MONTHDAY", "HOUR", "MINUTE", "SECOND", "QS",
        "QUOTEDSTRING", "DATA", "GREEDYDATA", "GREEDYLINES", "SPACE",
        "TIMESTAMP_ISO8601", "URIPATH", "URIPATHPARAM", "HTTPDATE",
        "LOGLEVEL"}) {
    ctx.defaults[name] = std::string("builtin-") + name;
  }
  int64_t slot = 0;
  for (const char* alias : {"w", "n", "x", "a", "b", "m", "y"}) {
    ctx.slots[alias] = slot++;
  }
  return ctx;
}

}  // namespace quorvane::grok::match
