// Fuzzes grok pattern compilation and runs.
//
// Input: flags byte, a grok pattern (references to the default patterns and
// to "MINE", a user pattern made of the same text), a NUL byte, then a line.
// For every pattern that compiles:
//  - the text run and the typed run agree on success and give one value per
//    capture name, every text a slice of the line;
//  - the texts equal what RE2 itself reports for the expanded expression
//    (each name reading the last group of that name that took part);
//  - reading by name finds every capture name.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/default_patterns.h"
#include "src/grok/grok.h"

namespace {

using namespace quorvane::grok;  // NOLINT: a fuzz driver

[[noreturn]] void Fail(const char* what, std::string_view pattern,
                       std::string_view line) {
  std::fprintf(stderr, "%s\npattern: %.*s\nline: %.*s\n", what,
               static_cast<int>(pattern.size()), pattern.data(),
               static_cast<int>(line.size()), line.data());
  std::abort();
}

bool Within(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() &&
          part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const PatternMap* defaults =
      new PatternMap(CopyDenormalizedDefalutPatterns());
  if (size == 0 || size > 4096) return 0;
  const bool trim = (data[0] & 1) != 0;
  const bool nest = (data[0] & 2) != 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t nul = in.find('\0');
  const std::string_view pattern = in.substr(0, nul);
  const std::string_view line =
      nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);

  PatternMap mine;
  PatternStorage storage({const_cast<PatternMap*>(defaults), &mine});
  std::string text(pattern);
  if (nest) {
    // The pattern becomes a named pattern used twice.
    auto p = DenormalizePattern(pattern, &storage);
    if (!p.ok()) return 0;
    storage.SetPattern("MINE", *p);
    text = "%{MINE:mine}|%{MINE}";
  }
  auto re = CompilePattern(text, &storage);
  if (!re.ok()) return 0;
  const GrokRegexp& g = **re;

  auto texts = g.Run(line, trim);
  auto typed = g.RunWithTypeInfo(line, trim);
  if (texts.ok() != typed.ok())
    Fail("text and typed runs disagree", text, line);
  if (!texts.ok()) {
    if (!texts.error().Is(ErrMismatch)) Fail("unexpected error", text, line);
  } else {
    if (texts->size() != g.MatchCount() || typed->size() != g.MatchCount()) {
      Fail("wrong number of values", text, line);
    }
    for (std::string_view t : *texts) {
      if (!Within(t, line)) Fail("text outside the line", text, line);
    }
    for (const std::string& name : g.MatchNames()) {
      if (!g.GetValByName(name, *texts).second) Fail("name lost", text, line);
    }
  }

  // What RE2 says, for the untrimmed texts.
  auto expanded = DenormalizePattern(text, &storage);
  if (!expanded.ok()) Fail("expansion differs", text, line);
  auto meta = LoadCompiledRegexpMeta((*expanded)->Denormalized());
  if (!meta.ok()) Fail("compiled but not cached", text, line);
  const SubMatchNames& names = (*meta)->sub_match_names;
  const MatchSubject subject(line);
  const int groups = std::max(names.report_groups, 1);
  std::vector<int> pos(2 * static_cast<size_t>(groups));
  const bool want = (*meta)->re->Match(subject.text(), groups, pos.data());
  auto raw = g.Run(line, false);
  if (raw.ok() != want) Fail("match differs from RE2", text, line);
  if (!want) return 0;
  for (size_t slot = 0; slot < names.name.size(); ++slot) {
    std::string_view expect;
    const auto& gs = names.name_groups[slot];
    for (auto it = gs.rbegin(); it != gs.rend(); ++it) {
      const int s = subject.LinePos(pos[2 * static_cast<size_t>(*it)]);
      const int e = subject.LinePos(pos[2 * static_cast<size_t>(*it) + 1]);
      if (s < 0) continue;
      expect = line.substr(static_cast<size_t>(s), static_cast<size_t>(e - s));
      break;
    }
    if ((*raw)[slot] != expect) Fail("capture differs from RE2", text, line);
  }
  return 0;
}
