// Fuzzes the RE2-syntax reader and everything built from its tree, against
// RE2 itself.
//
// Input: an expression, a NUL byte, then a line (may be absent). For every
// expression that both the reader and RE2 accept:
//  - the reader sees RE2's capturing groups, with their names;
//  - the literal prefilter never rejects a line RE2 matches;
//  - the capture-free filter matches exactly the lines RE2 matches;
//  - the backtracking finder, when built and when it does not give up,
//    reports RE2's leftmost-first group positions.
// Lines are matched as the engine matches them: invalid UTF-8 read as
// U+FFFD.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/backtrack.h"
#include "src/grok/prefilter.h"
#include "src/grok/regexp.h"
#include "src/grok/regexp_syntax.h"

namespace {

using quorvane::grok::Backtracker;
using quorvane::grok::BuildRegexpFilter;
using quorvane::grok::BuildRegexpPrefilter;
using quorvane::grok::MatchSubject;
using quorvane::grok::ParseSimplifiedRegexp;
using quorvane::grok::Regexp;
using quorvane::grok::RegexpLimits;

[[noreturn]] void Fail(const char* what, std::string_view pattern,
                       std::string_view line) {
  std::fprintf(stderr, "%s\npattern: %.*s\nline: %.*s\n", what,
               static_cast<int>(pattern.size()), pattern.data(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view pattern = in.substr(0, nul);
  const std::string_view line =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  RegexpLimits limits;
  limits.max_text = 4096;
  limits.max_depth = 200;
  limits.max_nodes = 20000;
  auto tree = ParseSimplifiedRegexp(pattern, limits);
  auto re = Regexp::Compile(pattern);
  if (!tree.ok() || !re.ok()) return 0;

  const auto& opens = tree->capture_openings();
  if (static_cast<int>(opens.size()) != (*re)->NumGroups()) {
    Fail("group count differs", pattern, line);
  }
  for (size_t i = 0; i < opens.size(); ++i) {
    const std::string_view opener = pattern.substr(opens[i].pos, opens[i].len);
    const std::string_view name = opener.size() > 5
                                      ? opener.substr(4, opener.size() - 5)
                                      : std::string_view();
    if (name != (*re)->GroupNames()[i + 1]) {
      Fail("group name differs", pattern, line);
    }
  }

  const MatchSubject subject(line);
  const std::string_view text = subject.text();
  const bool matches = (*re)->Matches(text);

  auto prefilter = BuildRegexpPrefilter(pattern, &*tree);
  if (prefilter != nullptr && matches && prefilter->Rejects(text)) {
    Fail("prefilter rejects a matching line", pattern, line);
  }
  auto filter = BuildRegexpFilter(pattern, &*tree, **re);
  if (filter != nullptr && filter->re->Matches(text) != matches) {
    Fail("capture-free filter disagrees", pattern, line);
  }

  const int groups = (*re)->NumGroups() + 1;
  auto finder = Backtracker::Build(*tree, groups);
  if (finder == nullptr) return 0;
  std::vector<int> want(2 * static_cast<size_t>(groups));
  const bool want_match = (*re)->Match(text, groups, want.data());
  std::vector<int> got(want.size(), -1);
  for (size_t start = 0; start <= text.size(); ++start) {
    size_t end = 0;
    const Backtracker::Outcome out = finder->Run(text, start, got.data(), &end);
    if (out == Backtracker::Outcome::kGaveUp) return 0;
    if (out == Backtracker::Outcome::kMatch) {
      got[0] = static_cast<int>(start);
      got[1] = static_cast<int>(end);
      if (!want_match) Fail("finder matches, RE2 does not", pattern, line);
      if (got != want) Fail("finder positions differ", pattern, line);
      return 0;
    }
  }
  if (want_match) Fail("RE2 matches, finder does not", pattern, line);
  return 0;
}
