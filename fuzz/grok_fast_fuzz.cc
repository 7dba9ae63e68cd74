// Fuzzes the fast matcher against the regular expression.
//
// Input: a byte choosing one of the default pattern names, a byte choosing a
// shape ("%{NAME:v}", typed, anchored at both ends, followed by a word,
// inside brackets before a rest, after an alternation, before an
// alternation that writes, after a greedy run, in an optional group, between
// two backtracking runs), then a line; a first byte of 255 picks instead
// one of the log-line runners' patterns by the second byte, in a script
// that defines the runner's names. Whenever the fast road accepts the
// line, its captures (text and typed, trim off and on) must be those of the
// regular expression alone.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/oracle/oracle.h"

namespace {

using namespace quorvane::grok;  // NOLINT: a fuzz driver

struct Setup {
  PatternMap defaults = CopyDenormalizedDefalutPatterns();
  PatternStorage storage{{&defaults}};
  std::vector<std::string> names;
  // Compiled on first use: pattern text to its two roads.
  std::map<std::string, std::optional<oracle::Roads>> roads;
  // Per runner pattern: its script and its roads.
  std::vector<std::unique_ptr<oracle::RunnerScriptStorage>> scripts;
  std::vector<std::optional<oracle::Roads>> runner_roads;
};

std::string Shape(const std::string& name, unsigned shape) {
  switch (shape % 10) {
    case 0:
      return "%{" + name + ":v}";
    case 1:
      return "%{" + name + ":v:int}";
    case 2:
      return "^%{" + name + ":v}$";
    case 3:
      return "%{" + name + ":v} %{WORD:w}";
    case 4:
      return "\\[%{" + name + ":v}\\] %{GREEDYDATA:m}";
    // Shapes that put the name on each step engine and on the search.
    case 5:
      return "(?:GET|POST) %{" + name + ":v}";
    case 6:
      return "x=%{" + name + ":v} (?:%{INT:n}|-) %{WORD:w}";
    case 7:
      return "%{GREEDYDATA:a}: %{" + name + ":v}";
    case 8:
      return "%{WORD:a} (?:\\[%{" + name + ":v}\\] )?%{GREEDYDATA:m}";
    default:
      return "%{NOTSPACE:a}=%{" + name + ":v:int} %{NOTSPACE:b}";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup* setup = [] {
    auto* s = new Setup;
    for (const auto& [name, def] : CopyDefalutPatterns()) {
      s->names.push_back(name);
    }
    return s;
  }();
  if (size < 2 || size > 4096) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data) + 2,
                              size - 2);
  const oracle::Roads* roads = nullptr;
  std::string pattern;
  if (data[0] == 255) {
    const auto patterns = oracle::RunnerPatterns();
    const size_t i = data[1] % patterns.size();
    if (setup->scripts.empty()) {
      for (const oracle::RunnerPattern& rp : patterns) {
        setup->scripts.push_back(
            std::make_unique<oracle::RunnerScriptStorage>(rp.pattern));
        setup->runner_roads.push_back(oracle::CompileRoads(
            rp.pattern, setup->scripts.back()->storage()));
      }
    }
    if (!setup->runner_roads[i].has_value()) return 0;
    roads = &*setup->runner_roads[i];
    pattern = std::string(patterns[i].pattern);
  } else {
    const std::string& name = setup->names[data[0] % setup->names.size()];
    pattern = Shape(name, data[1]);
    auto [it, fresh] = setup->roads.try_emplace(pattern);
    if (fresh) it->second = oracle::CompileRoads(pattern, setup->storage);
    if (!it->second.has_value()) return 0;
    roads = &*it->second;
  }
  const oracle::Verdict verdict = oracle::Compare(*roads, line);
  if (!verdict.difference.empty()) {
    std::fprintf(stderr, "%s\npattern: %s\nline: %.*s\n",
                 verdict.difference.c_str(), pattern.c_str(),
                 static_cast<int>(line.size()), line.data());
    std::abort();
  }
  return 0;
}
