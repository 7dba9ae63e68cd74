/*
 * Derives literal texts from a simplified syntax tree and uses them to refuse lines by comparing
 * bytes. BuildRegexpPrefilter runs separate analyses for the leading text, the full set of
 * matchable texts and the ordered chunks that a match must contain; one that finds nothing leaves
 * its part empty. Rejects then applies the parts that were found, prefix tests first. Where the
 * text of a node is uncertain, an analysis gives up or requires less, because a requirement that
 * is too strong would refuse a line that matches.
 */
#include "src/grok/prefilter.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "src/base/utf8.h"

namespace quorvane::grok {

namespace {

// Position of `needle` in `hay` at or after `from`, or npos.
size_t Find(std::string_view hay, std::string_view needle, size_t from = 0) {
  // Must come first: with `from` past the end, hay.size() - from would wrap round to a huge
  // length.
  if (from > hay.size()) return std::string_view::npos;
  // The literal set of a lone `^` is one empty text, which has to count as present in every line.
  if (needle.empty()) return from;
  // Also keeps an empty view, whose data may be null, away from memmem.
  if (needle.size() > hay.size() - from) return std::string_view::npos;
  const void* p = memmem(hay.data() + from, hay.size() - from, needle.data(),
                         needle.size());
  if (p == nullptr) return std::string_view::npos;
  return static_cast<size_t>(static_cast<const char*>(p) - hay.data());
}

bool Contains(std::string_view hay, std::string_view needle) {
  return Find(hay, needle) != std::string_view::npos;
}

// A literal that folds case has more spellings than its text, so a byte search for that text would
// miss lines that match.
bool IsSensitiveLiteral(const RegexpNode* n) {
  return n->op == RegexpOp::kLiteral && !n->fold_case;
}

bool IsAnchor(const RegexpNode* n) {
  return n->op == RegexpOp::kBeginLine || n->op == RegexpOp::kEndLine ||
         n->op == RegexpOp::kBeginText || n->op == RegexpOp::kEndText;
}

// A part that stands for a fixed text: a case-sensitive literal, an empty
// match or an anchor (no text), or a capture of such a part.
bool FixedText(const RegexpNode* n, std::string* out) {
  if (IsSensitiveLiteral(n)) {
    out->append(n->text);
    return true;
  }
  if (n->op == RegexpOp::kEmptyMatch || IsAnchor(n)) return true;
  if (n->op == RegexpOp::kCapture) return FixedText(n->subs[0], out);
  return false;
}

// The literal text every match starts with, read from the leading parts of
// the tree; `anchored` when a start-of-text anchor leads.
std::string LiteralPrefix(const RegexpNode* n, bool* anchored) {
  *anchored = false;
  if (IsSensitiveLiteral(n)) return n->text;
  if (n->op == RegexpOp::kCapture) return LiteralPrefix(n->subs[0], anchored);
  if (n->op != RegexpOp::kConcat) return {};
  std::string prefix;
  size_t i = 0;
  // Only a start-of-text anchor sets `anchored`. A line anchor takes no text either but can match
  // after a newline, so `(?m)^ab$` gives "ab" as a text to contain.
  if (n->subs[0]->op == RegexpOp::kBeginText) {
    *anchored = true;
    i = 1;
  }
  for (; i < n->subs.size(); ++i) {
    std::string part;
    if (!FixedText(n->subs[i], &part)) break;
    prefix.append(part);
  }
  return prefix;
}

// The text every match of `n` begins with, in the order a matching program
// reads it; true when `n` always matches exactly that text, so that a walk
// may go on after it.
bool MatchPrefix(const RegexpNode* n, std::string* out) {
  switch (n->op) {
    case RegexpOp::kLiteral:
      if (n->fold_case) return false;
      out->append(n->text);
      return true;
    case RegexpOp::kEmptyMatch:
      return true;
    case RegexpOp::kCapture:
      return MatchPrefix(n->subs[0], out);
    case RegexpOp::kConcat:
      for (const RegexpNode* sub : n->subs) {
        // Text that the failing part added before it gave up stays in out, as it is still certain.
        if (!MatchPrefix(sub, out)) return false;
      }
      return true;
    case RegexpOp::kPlus:
      // One round is certain, the number of rounds is not: `(?:ab)+x` yields "ab", and false stops
      // the walk before x is added.
      MatchPrefix(n->subs[0], out);
      return false;
    default:
      return false;
  }
}

// The compiled expression's own literal prefix, derived from the tree: the
// characters a match must begin with, after a leading start-of-text anchor.
std::string CompiledLiteralPrefix(const RegexpNode* root) {
  std::string out;
  if (root->op == RegexpOp::kConcat &&
      root->subs[0]->op == RegexpOp::kBeginText) {
    for (size_t i = 1; i < root->subs.size(); ++i) {
      if (!MatchPrefix(root->subs[i], &out)) break;
    }
    return out;
  }
  MatchPrefix(root, &out);
  return out;
}

bool HasFoldCaseLiteral(const RegexpNode* n) {
  if (n->op == RegexpOp::kLiteral && n->fold_case) return true;
  for (const RegexpNode* sub : n->subs) {
    if (HasFoldCaseLiteral(sub)) return true;
  }
  return false;
}

}  // namespace

// Each call clears its output first. After false the set may hold leftovers and must not be used.
// Duplicates are kept and count against the limit.
bool ExactLiteralSet(const RegexpNode* n, size_t limit,
                     std::vector<std::string>* set) {
  set->clear();
  switch (n->op) {
    case RegexpOp::kEmptyMatch:
    case RegexpOp::kBeginLine:
    case RegexpOp::kEndLine:
    case RegexpOp::kBeginText:
    case RegexpOp::kEndText:
      // One empty text, not an empty set: in a concatenation it leaves the product unchanged,
      // while an empty set would wipe the product out.
      set->emplace_back();
      return true;
    case RegexpOp::kLiteral:
      if (n->fold_case) return false;
      set->push_back(n->text);
      return true;
    case RegexpOp::kCharClass: {
      if (n->unknown_class || n->ranges.empty()) return false;
      for (const RuneRange& r : n->ranges) {
        // Both ends count, so `[a-i]` has 9 characters and passes, while `[a-j]` has 10 and fails.
        if (r.hi - r.lo + 1 > kMaxClassRangeChars) return false;
        for (char32_t c = r.lo; c <= r.hi; ++c) {
          // Surrogates never match valid text.
          if (!base::ValidRune(c)) continue;
          if (set->size() >= limit) return false;
          std::string s;
          base::AppendRune(&s, c);
          set->push_back(std::move(s));
        }
      }
      return !set->empty();
    }
    case RegexpOp::kCapture:
      return ExactLiteralSet(n->subs[0], limit, set);
    case RegexpOp::kConcat: {
      set->emplace_back();
      std::vector<std::string> part;
      for (const RegexpNode* sub : n->subs) {
        if (!ExactLiteralSet(sub, limit, &part)) return false;
        // Checked before the product is built, which bounds the work. Six `[ab]` classes give 2,
        // 4, 8, 16, 32 and then 64, which fails a limit of 32.
        if (set->size() * part.size() > limit) return false;
        std::vector<std::string> product;
        product.reserve(set->size() * part.size());
        for (const std::string& a : *set) {
          for (const std::string& b : part) product.push_back(a + b);
        }
        *set = std::move(product);
      }
      return true;
    }
    case RegexpOp::kAlternate: {
      std::vector<std::string> part;
      for (const RegexpNode* sub : n->subs) {
        const size_t left = limit > set->size() ? limit - set->size() : 0;
        if (!ExactLiteralSet(sub, left, &part)) return false;
        // Still needed although `left` was passed down: a literal or an anchor adds its one text
        // without looking at the limit, even when left is 0.
        if (set->size() + part.size() > limit) return false;
        set->insert(set->end(), part.begin(), part.end());
      }
      return true;
    }
    default:
      return false;
  }
}

// Unlike in ExactLiteralSet, a node that says nothing about its text succeeds with no chunks;
// false means that the limit ran out.
bool RegexpRequiredLiteralChunks(const RegexpNode* n, size_t limit,
                                 std::vector<std::string>* chunks) {
  chunks->clear();
  if (limit == 0) return false;
  switch (n->op) {
    case RegexpOp::kLiteral:
      if (!n->fold_case) chunks->push_back(n->text);
      return true;
    case RegexpOp::kCapture:
    case RegexpOp::kPlus:
      return RegexpRequiredLiteralChunks(n->subs[0], limit, chunks);
    case RegexpOp::kRepeat:
      // When zero rounds are allowed the body need not occur. Otherwise one copy is required,
      // whatever the minimum.
      if (n->min < 1) return true;
      return RegexpRequiredLiteralChunks(n->subs[0], limit, chunks);
    case RegexpOp::kConcat: {
      std::vector<std::string> part;
      for (const RegexpNode* sub : n->subs) {
        // A limit used up fails the next part, as an exhausted budget does.
        const size_t left = limit - chunks->size();
        if (!RegexpRequiredLiteralChunks(sub, left, &part)) return false;
        if (chunks->size() + part.size() > limit) return false;
        chunks->insert(chunks->end(), part.begin(), part.end());
      }
      return true;
    }
    // Keeps the chunks of the first branch that the others also hold in the same order. For
    // `ab.*cd|cd.*ab` the lists are ab, cd and cd, ab: ab is found at index 1, so the search for
    // cd starts at 2 and fails, leaving ab. The greedy scan may keep fewer chunks than possible,
    // which only weakens the filter.
    case RegexpOp::kAlternate: {
      if (!RegexpRequiredLiteralChunks(n->subs[0], limit, chunks)) {
        return false;
      }
      std::vector<std::string> other;
      for (size_t a = 1; a < n->subs.size(); ++a) {
        if (!RegexpRequiredLiteralChunks(n->subs[a], limit, &other)) {
          return false;
        }
        std::vector<std::string> kept;
        size_t search = 0;
        for (const std::string& chunk : *chunks) {
          auto it = std::find(other.begin() + static_cast<ptrdiff_t>(search),
                              other.end(), chunk);
          if (it == other.end()) continue;
          kept.push_back(chunk);
          search = static_cast<size_t>(it - other.begin()) + 1;
        }
        *chunks = std::move(kept);
        if (chunks->empty()) return true;
      }
      return true;
    }
    default:
      return true;
  }
}

std::vector<std::string> SelectRequiredLiteralAtoms(
    const std::vector<std::string>& chunks, size_t max) {
  struct Candidate {
    size_t idx;
    const std::string* lit;
  };
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (chunks[i].size() < 2) continue;
    // Compares with the last candidate, not the last chunk: in ab, x, ab the x is already dropped,
    // so the second ab is skipped.
    if (!candidates.empty() && *candidates.back().lit == chunks[i]) continue;
    candidates.push_back({i, &chunks[i]});
  }
  if (candidates.size() > max) {
    // With a max of 4, aa, bbbbb, cc, dddd, eee sorts to bbbbb, dddd, eee, aa, cc, and the cut
    // drops cc. An unstable sort could drop aa instead.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) {
                       return a.lit->size() > b.lit->size();
                     });
    candidates.resize(max);
    // The order of position must come back, since ContainsLiteralsInOrder looks for each text
    // behind the one before.
    std::sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.idx < b.idx; });
  }
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const Candidate& c : candidates) out.push_back(*c.lit);
  return out;
}

bool ContainsLiteralsInOrder(std::string_view line,
                             const std::vector<std::string>& literals,
                             size_t first) {
  size_t pos = 0;
  for (size_t i = first; i < literals.size(); ++i) {
    const std::string& lit = literals[i];
    if (lit.empty()) continue;
    // The leftmost occurrence is enough: it leaves the most of the line for the texts that follow,
    // so if an ordered placement exists, this finds one.
    const size_t at = Find(line, lit, pos);
    if (at == std::string_view::npos) return false;
    pos = at + lit.size();
  }
  return true;
}

bool RequiredLiteralRejects(std::string_view line, std::string_view prefix,
                            const std::vector<std::string>& required) {
  if (required.empty()) return false;
  if (!prefix.empty() && prefix == required[0]) {
    if (line.substr(0, prefix.size()) != prefix) return true;
    // substr throws for a start past the end; the test above has shown that the line is at least
    // as long as the prefix. Index 1 skips the text that the prefix has used up.
    return !ContainsLiteralsInOrder(line.substr(prefix.size()), required, 1);
  }
  return !ContainsLiteralsInOrder(line, required);
}

bool RegexpPrefilter::Rejects(std::string_view line) const {
  if (!anchored_prefix_.empty() &&
      line.substr(0, anchored_prefix_.size()) != anchored_prefix_) {
    return true;
  }
  if (!literal_prefix_.empty() && !Contains(line, literal_prefix_)) {
    return true;
  }
  if (!literal_set_.empty()) {
    // An exact set decides by itself, both ways. A line whose length no member has is refused
    // without comparing bytes.
    if (literal_exact_) {
      auto it = exact_by_len_.find(line.size());
      if (it == exact_by_len_.end()) return true;
      for (const std::string& member : it->second) {
        if (member == line) return false;
      }
      return true;
    }
    bool any = false;
    for (const std::string& member : literal_set_) {
      if (Contains(line, member)) {
        any = true;
        break;
      }
    }
    if (!any) return true;
  }
  return RequiredLiteralRejects(line, anchored_prefix_, required_);
}

std::shared_ptr<const RegexpPrefilter> BuildRegexpPrefilter(
    std::string_view text, const RegexpTree* tree) {
  if (tree == nullptr || tree->root() == nullptr) return nullptr;
  const RegexpNode* root = tree->root();
  auto pf = std::make_shared<RegexpPrefilter>();

  bool anchored = false;
  std::string prefix = LiteralPrefix(root, &anchored);
  if (prefix.empty() && !HasFoldCaseLiteral(root)) {
    prefix = CompiledLiteralPrefix(root);
    // Replaces what LiteralPrefix reported and goes by the text: `^(?:ab)+x` gives an anchored
    // "ab", while the same expression wrapped in a group starts with `(` and gives a text to
    // contain.
    anchored = !text.empty() && text[0] == '^';
  }
  if (!prefix.empty()) {
    (anchored ? pf->anchored_prefix_ : pf->literal_prefix_) = std::move(prefix);
  }

  std::vector<std::string> set;
  if (ExactLiteralSet(root, kMaxLiteralSet, &set) && !set.empty()) {
    pf->literal_set_ = std::move(set);
    // Both ends of the outermost concatenation must be text anchors. With `(?m)` they are line
    // anchors, so members are searched for inside the line instead.
    pf->literal_exact_ = root->op == RegexpOp::kConcat &&
                         root->subs.size() >= 2 &&
                         root->subs.front()->op == RegexpOp::kBeginText &&
                         root->subs.back()->op == RegexpOp::kEndText;
    if (pf->literal_exact_) {
      for (const std::string& member : pf->literal_set_) {
        pf->exact_by_len_[member.size()].push_back(member);
      }
      // The prefix walks stop at a class, even one of a single character, whereas a set of one
      // spells out the full text.
      if (pf->literal_set_.size() == 1) {
        pf->anchored_prefix_ = pf->literal_set_[0];
      }
    }
  }

  std::vector<std::string> chunks;
  if (RegexpRequiredLiteralChunks(root, kMaxLiteralChunks, &chunks) &&
      !chunks.empty()) {
    pf->required_ = SelectRequiredLiteralAtoms(chunks, kMaxRequiredLiterals);
  }

  if (pf->anchored_prefix_.empty() && pf->literal_prefix_.empty() &&
      pf->literal_set_.empty() && pf->required_.empty()) {
    return nullptr;
  }
  return pf;
}

std::shared_ptr<const RegexpPrefilter> BuildRegexpPrefilter(
    std::string_view text) {
  base::Result<RegexpTree> tree = ParseSimplifiedRegexp(text);
  if (!tree.ok()) return nullptr;
  // The tree is borrowed for this call only. The prefilter owns its strings and keeps no pointer
  // to a node, so the tree may be destroyed on return.
  return BuildRegexpPrefilter(text, &*tree);
}

}  // namespace quorvane::grok
