#pragma once

// The regular-expression prefilter: literal texts that every match of an
// expression must contain, derived once from its syntax tree, so that a run
// can refuse most lines that cannot match with prefix tests and substring
// searches before the capturing search runs. It only ever rejects lines the
// expression cannot match.
//
// Thread-safety: a prefilter is immutable after building; any number of
// runs may test lines at once.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/grok/regexp_syntax.h"

namespace quorvane::grok {

// Limits of the literal analysis.
inline constexpr size_t kMaxLiteralSet = 32;
inline constexpr size_t kMaxLiteralChunks = 32;
inline constexpr size_t kMaxRequiredLiterals = 4;
// A class range longer than this makes the literal set fail.
inline constexpr size_t kMaxClassRangeChars = 9;

class RegexpPrefilter {
 public:
  // True when `line` cannot match.
  bool Rejects(std::string_view line) const;

  // A matching line starts with it; empty when there is none.
  const std::string& anchored_prefix() const { return anchored_prefix_; }
  // A matching line contains it; empty when there is none.
  const std::string& literal_prefix() const { return literal_prefix_; }
  // The texts the expression can match, ignoring anchors (at most 32).
  const std::vector<std::string>& literal_set() const { return literal_set_; }
  // Anchored at both ends: a matching line equals a member of the set.
  bool literal_exact() const { return literal_exact_; }
  // Texts every match contains, in this order, without overlap (at most 4).
  const std::vector<std::string>& required() const { return required_; }

 private:
  friend std::shared_ptr<const RegexpPrefilter> BuildRegexpPrefilter(
      std::string_view text, const RegexpTree* tree);

  std::string anchored_prefix_;
  std::string literal_prefix_;
  std::vector<std::string> literal_set_;
  bool literal_exact_ = false;
  // Members of an exact set by length, in set order.
  std::map<size_t, std::vector<std::string>> exact_by_len_;
  std::vector<std::string> required_;
};

// The prefilter of a denormalised text from its simplified tree (null when
// the text did not parse), or null when no part of it is found.
std::shared_ptr<const RegexpPrefilter> BuildRegexpPrefilter(
    std::string_view text, const RegexpTree* tree);
// The same, reading the text itself.
std::shared_ptr<const RegexpPrefilter> BuildRegexpPrefilter(
    std::string_view text);

// True when `line` lacks the required texts in order. When `prefix` is not
// empty and equals the first required text, the line must start with it and
// the rest must hold the others.
bool RequiredLiteralRejects(std::string_view line, std::string_view prefix,
                            const std::vector<std::string>& required);

// At most `max` required texts from an ordered chunk list: chunks of two
// bytes or more, a repeat of the previous candidate skipped; when too many,
// the longest (earlier first among equals), back in their order.
std::vector<std::string> SelectRequiredLiteralAtoms(
    const std::vector<std::string>& chunks, size_t max);

// The ordered required chunks of a tree, at most `limit`; false when the
// analysis fails.
bool RegexpRequiredLiteralChunks(const RegexpNode* node, size_t limit,
                                 std::vector<std::string>* chunks);

// The set of texts a tree can match, at most `limit`; false when it fails.
bool ExactLiteralSet(const RegexpNode* node, size_t limit,
                     std::vector<std::string>* set);

// True when every text of `literals` occurs in `line` in order, each searched
// for from the end of the previous one's first occurrence.
bool ContainsLiteralsInOrder(std::string_view line,
                             const std::vector<std::string>& literals,
                             size_t first = 0);

}  // namespace quorvane::grok
