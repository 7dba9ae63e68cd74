#pragma once

// A reader of RE2 regular-expression syntax (Perl flavour, UTF-8), giving
// the syntax tree that the prefilter and the capture-free filter are derived
// from; the regular-expression library itself exposes none.
//
// The reader reads texts that scripts supply, so it is bounded: the text
// size, the nesting depth and the number of nodes (counting every copy that
// simplification makes) are limited, and the recursive walks over a tree
// never go deeper than the depth limit. What it cannot read with certainty
// it refuses; a refused text only loses the optimisations built from it.
//
// Thread-safety: a `RegexpTree` is immutable once built and may be read from
// any number of threads.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace quorvane::grok {

enum class RegexpOp : uint8_t {
  kNoMatch,
  kEmptyMatch,
  kLiteral,
  kCharClass,
  kAnyCharNotNL,
  kAnyChar,
  kAnyByte,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
};

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

struct RegexpNode {
  RegexpOp op = RegexpOp::kNoMatch;
  // kLiteral: matched case-insensitively.
  bool fold_case = false;
  bool non_greedy = false;
  // kCharClass: the class involves what the reader does not list (a
  // Unicode class, case folding beyond ASCII); `ranges` is then incomplete.
  bool unknown_class = false;
  // kRepeat: bounds; max -1 is unbounded.
  int min = 0;
  int max = 0;
  // kCapture: group number (from 1) and name (empty when unnamed).
  int cap = 0;
  std::string name;
  // kLiteral: the characters as UTF-8; adjacent characters with the same
  // flags form one literal.
  std::string text;
  // kCharClass: every character the class matches, after negation and case
  // folding, as sorted, non-overlapping, non-adjacent ranges.
  std::vector<RuneRange> ranges;
  // Operands; after simplification a node may be shared by several parents.
  std::vector<const RegexpNode*> subs;
  // Longest path to a leaf, counting this node; and the number of nodes
  // below and including this one, every shared node counted once per use.
  // Both are bounded by the limits, so walks over a tree are too.
  uint32_t height = 1;
  size_t size = 1;
};

struct RegexpLimits {
  size_t max_text = size_t{4} << 20;
  // Nesting of groups and operators, before and after simplification.
  int max_depth = 1000;
  // Nodes made while reading and simplifying, and nodes of the tree with
  // every shared node counted once per use.
  size_t max_nodes = 200000;
};

// Where a capturing group opens in the source text: "(" or "(?P<name>".
struct CaptureOpening {
  size_t pos;
  size_t len;
};

class RegexpTree {
 public:
  RegexpTree() = default;
  RegexpTree(RegexpTree&&) = default;
  RegexpTree& operator=(RegexpTree&&) = default;

  const RegexpNode* root() const { return root_; }
  // In group order.
  const std::vector<CaptureOpening>& capture_openings() const {
    return capture_openings_;
  }

 private:
  friend class RegexpParser;
  friend base::Result<RegexpTree> SimplifyRegexp(RegexpTree tree,
                                                 const RegexpLimits& limits);
  std::deque<RegexpNode> nodes_;
  const RegexpNode* root_ = nullptr;
  std::vector<CaptureOpening> capture_openings_;
};

// Reads `text`. Fails with a short reason on a syntax error or a limit.
base::Result<RegexpTree> ParseRegexp(std::string_view text,
                                     const RegexpLimits& limits = {});

// Rewrites counted repetitions into plain operators, as the regular
// expression library's simplification does: x{0} is the empty match, x{n,}
// is n-1 copies of x then x+, x{n,m} is n copies then (x(x...)?)? nested.
// The copies share their operand.
base::Result<RegexpTree> SimplifyRegexp(RegexpTree tree,
                                        const RegexpLimits& limits = {});

// Both steps.
base::Result<RegexpTree> ParseSimplifiedRegexp(std::string_view text,
                                               const RegexpLimits& limits = {});

// Capture nodes of the tree, each shared node counted once per use.
size_t CountCaptures(const RegexpNode* node);

// The text with every capturing group made non-capturing; it matches the
// same lines. Empty when `text` has no capturing group.
std::string CaptureFreeText(std::string_view text, const RegexpTree& tree);

// A readable form of the tree, for tests and diagnostics:
// lit{ab} cap{1,name:...} cat{...} alt{...} star{...} rep{2,3:...} cc{a-c}.
std::string DumpRegexp(const RegexpNode* node);

}  // namespace quorvane::grok
