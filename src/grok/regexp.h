#pragma once

// The regular-expression side of a compiled grok expression: the engine
// (RE2 syntax, leftmost-first matching with group positions), the
// capture-free filter, and the process-wide cache of compiled expressions
// keyed by their denormalised text.
//
// Lines are matched as the grok language defines them: a byte that is not
// part of valid UTF-8 is one character (U+FFFD) that ".", "\S" or a negated
// class match, so a line with stray bytes captures what it would with a
// replacement character in their place. Captured texts are always slices of
// the original line.
//
// Thread-safety: a `Regexp` and a `CompiledRegexpMeta` are immutable and may
// be used from any number of threads; the cache is safe for concurrent use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/grok/backtrack.h"
#include "src/grok/filter/filter.h"
#include "src/grok/prefilter.h"
#include "src/grok/regexp_syntax.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace quorvane::grok {

// A compiled regular expression.
class Regexp {
 public:
  // Compiles with the Perl-like options (Perl and Unicode classes,
  // non-greedy operators, "." not matching a line feed, "^" and "$" only at
  // the ends unless flags say otherwise) and leftmost-first matching. The
  // error is the library's message.
  static base::Result<std::unique_ptr<Regexp>> Compile(std::string_view text);
  ~Regexp();

  const std::string& text() const { return text_; }
  // Number of capturing groups (not counting the whole match).
  int NumGroups() const { return static_cast<int>(group_names_.size()) - 1; }
  // Name of each group by number; group 0 and unnamed groups are empty.
  const std::vector<std::string>& GroupNames() const { return group_names_; }
  // Instructions of the matching program.
  int ProgramSize() const;

  // Whether the expression matches somewhere in `text`.
  // REQUIRES: `text` is valid UTF-8 (see MatchSubject).
  bool Matches(std::string_view text) const;
  // The leftmost-first match: fills pos[2g], pos[2g+1] with the start and
  // end of groups 0 .. ngroups-1 (-1 for a group that took no part).
  // REQUIRES: `text` is valid UTF-8; pos holds 2 * ngroups entries;
  // ngroups <= NumGroups() + 1.
  bool Match(std::string_view text, int ngroups, int* pos) const;

 private:
  Regexp() = default;
  std::unique_ptr<re2::RE2> re_;
  std::string text_;
  std::vector<std::string> group_names_;
};

// The text a line is matched as: the line itself when it is valid UTF-8,
// else a copy with every invalid byte replaced by U+FFFD, together with the
// way back to positions of the line.
class MatchSubject {
 public:
  explicit MatchSubject(std::string_view line);
  std::string_view text() const { return text_; }
  // Maps a position of text() to one of the line (-1 stays -1).
  int LinePos(int pos) const {
    return pos < 0 || line_pos_.empty() ? pos
                                        : line_pos_[static_cast<size_t>(pos)];
  }

 private:
  std::string_view text_;
  std::string repaired_;
  std::vector<int> line_pos_;
};

// The capture-free copy of an expression, a cheap yes/no test.
struct RegexpFilter {
  std::unique_ptr<Regexp> re;
  std::string expr;
  int capture_count = 0;
};

// Builds the capture-free filter of a denormalised text from its simplified
// tree (null when the text did not parse) and its compiled expression; null
// when not worth it (fewer than three captures, a program that saves less
// than two instructions) or not possible.
std::shared_ptr<const RegexpFilter> BuildRegexpFilter(std::string_view text,
                                                      const RegexpTree* tree,
                                                      const Regexp& full);
// The same, reading and compiling the text itself.
std::shared_ptr<const RegexpFilter> BuildRegexpFilter(std::string_view text);

// Capture names of an expression. One slot per named group, in group order;
// a name used by several groups has several slots. Every slot of a name
// reads the last group of that name that took part in the match (the empty
// text when none did), so an alternation that repeats a name reads the
// branch that matched.
struct SubMatchNames {
  std::vector<std::string> name;
  // The group each slot was declared by.
  std::vector<int> subexp_index;
  // For each slot, every group of its name in ascending order.
  std::vector<std::vector<int>> name_groups;
  // Groups of the expression plus one for the whole match.
  int subexp_count = 1;
  // Groups a match must report: one past the highest named group.
  int report_groups = 0;
};

// One entry of the compiled-expression cache.
struct CompiledRegexpMeta {
  std::unique_ptr<const Regexp> re;
  std::shared_ptr<const RegexpFilter> filter;
  SubMatchNames sub_match_names;
  // Capture name to its first slot.
  std::map<std::string, int, std::less<>> name_index;
  std::shared_ptr<const RegexpPrefilter> prefilter;
  std::shared_ptr<const filter::Filter> multi_filter;
  // Reads the groups of a match the engine found; null when the expression
  // has a part it does not read exactly, or no named group.
  std::unique_ptr<const Backtracker> backtrack;
};

using CompiledRegexpMetaRef = std::shared_ptr<const CompiledRegexpMeta>;

// The cached entry of a denormalised text, compiling it on first use. When
// two threads compile the same text at once, both get the entry stored
// first. A text that fails to compile is not cached, and an entry that
// nothing else holds may be dropped once the cache has grown.
base::Result<CompiledRegexpMetaRef> LoadCompiledRegexpMeta(
    std::string_view text);

// Entries in the process-wide cache.
size_t CompiledRegexpCacheSize();

}  // namespace quorvane::grok
