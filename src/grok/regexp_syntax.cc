/*
 * Reads a regular expression into a tree of nodes, rewrites counted repetitions into simpler
 * operators, and derives a capture-free text and a debug dump from the result. The parser is
 * recursive descent: alternation calls concatenation, which reads groups, atoms and repetitions
 * while one shared offset moves through the text. Nodes live in the tree and refer to one another
 * by pointer, and each composite node is sealed after its operands, so height and size are checked
 * from the bottom up. Simplification runs after parsing, adds nodes to the same tree and replaces
 * its root. Every failure is returned as an error.
 */
#include "src/grok/regexp_syntax.h"

#include <algorithm>
#include <array>
#include <span>
#include <utility>

#include "src/base/hex.h"
#include "src/base/utf8.h"

namespace quorvane::grok {

namespace {

constexpr int kMaxRepeat = 1000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsWordChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_'; }

// Whether a literal character under (?i) may match other characters. Only
// ASCII is known exactly; every other character counts as folding, which
// only costs the prefilter a literal.
bool Folds(char32_t r) {
  // A digit or punctuation mark stays exact even under (?i), so "(?i)a1" yields a folding literal
  // "a" followed by an exact literal "1".
  if (r < 0x80) {
    return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  }
  return true;
}

base::Error Fail(std::string_view reason) {
  return base::Error::New(std::string(reason));
}

base::Error TooLarge() { return Fail("expression too large"); }

// Sorts by lower bound and merges ranges that overlap or touch, so a-c and d-f become a-f.
// Complement relies on this form, since it walks the gaps between neighbours.
void SortRanges(std::vector<RuneRange>* ranges) {
  std::sort(ranges->begin(), ranges->end(),
            [](const RuneRange& a, const RuneRange& b) { return a.lo < b.lo; });
  std::vector<RuneRange> merged;
  for (const RuneRange& r : *ranges) {
    // The `+ 1` is what joins touching ranges. Taking the larger upper end below matters when a
    // range lies inside the previous one: a-z followed by b-c must stay a-z.
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  *ranges = std::move(merged);
}

// Every character from 0 to U+10FFFF that `set` lacks.
std::vector<RuneRange> Complement(std::vector<RuneRange> set) {
  SortRanges(&set);
  std::vector<RuneRange> out;
  // `next` is the first character not yet accounted for. For 0-9 the result is U+0000 to "/" and
  // ":" to U+10FFFF; an empty set gives the whole range.
  char32_t next = 0;
  for (const RuneRange& r : set) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  // A set that reaches U+10FFFF leaves `next` one past the maximum, so no tail is added.
  if (next <= base::kMaxRune) out.push_back({next, base::kMaxRune});
  return out;
}

// Adds [lo, hi] and, under (?i), the characters case folding makes equal to
// them. Folding is only known here for ASCII: the other case of a letter,
// and KELVIN SIGN for k and LONG S for s, which fold onto them. A range
// reaching beyond ASCII under (?i) makes the class unknown.
void AddRange(std::vector<RuneRange>* set, char32_t lo, char32_t hi, bool fold,
              bool* unknown) {
  // The range itself is added even when the class becomes unknown, so `unknown` means that the
  // ranges may be incomplete, not that they are empty.
  set->push_back({lo, hi});
  if (!fold) return;
  if (hi >= 0x80) *unknown = true;
  auto add_shifted = [&](char32_t from, char32_t to, int32_t shift) {
    // Only the part of [lo, hi] inside the given alphabet is shifted. For X-c, the first call
    // turns X-Z into x-z and the second turns a-c into A-C; a range that misses the alphabet has a
    // > b and adds nothing.
    const char32_t a = std::max(lo, from);
    const char32_t b = std::min(hi, to);
    if (a > b) return;
    set->push_back({static_cast<char32_t>(static_cast<int32_t>(a) + shift),
                    static_cast<char32_t>(static_cast<int32_t>(b) + shift)});
  };
  add_shifted('A', 'Z', 'a' - 'A');
  add_shifted('a', 'z', 'A' - 'a');
  auto covers = [&](char32_t c) { return lo <= c && c <= hi; };
  if (covers('k') || covers('K')) set->push_back({0x212A, 0x212A});
  if (covers('s') || covers('S')) set->push_back({0x17F, 0x17F});
}

// A row of the class tables below. The array has room for four ranges, but only the first `count`
// belong to the class, so loops must stop there.
struct NamedClass {
  std::string_view name;
  size_t count;
  std::array<RuneRange, 4> ranges;
};

// The ASCII classes of "[[:name:]]".
const NamedClass kPosixClasses[] = {
    {"alnum", 3, {{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}}}},
    {"alpha", 2, {{{'A', 'Z'}, {'a', 'z'}}}},
    {"ascii", 1, {{{0, 0x7F}}}},
    {"blank", 2, {{{'\t', '\t'}, {' ', ' '}}}},
    {"cntrl", 2, {{{0, 0x1F}, {0x7F, 0x7F}}}},
    {"digit", 1, {{{'0', '9'}}}},
    {"graph", 1, {{{'!', '~'}}}},
    {"lower", 1, {{{'a', 'z'}}}},
    {"print", 1, {{{' ', '~'}}}},
    {"punct", 4, {{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}}}},
    {"space", 2, {{{'\t', '\r'}, {' ', ' '}}}},
    {"upper", 1, {{{'A', 'Z'}}}},
    {"word", 4, {{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}}},
    {"xdigit", 3, {{{'0', '9'}, {'A', 'F'}, {'a', 'f'}}}},
};

// The Perl classes \d, \s and \w.
const NamedClass kPerlClasses[] = {
    {"d", 1, {{{'0', '9'}}}},
    {"s", 3, {{{'\t', '\n'}, {'\f', '\r'}, {' ', ' '}}}},
    {"w", 4, {{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}}}},
};

// Adds a named class, or its complement when `negated`; folding applies to
// the class before it is complemented, as the library does.
void AddNamedClass(std::vector<RuneRange>* set, const NamedClass& cls,
                   bool negated, bool fold, bool* unknown) {
  // The class is built apart from `set`, because the complement must cover this class alone. In
  // "[0\D]" the "0" already in the set has to survive the negation of the digits.
  std::vector<RuneRange> items;
  for (size_t i = 0; i < cls.count; ++i) {
    AddRange(&items, cls.ranges[i].lo, cls.ranges[i].hi, fold, unknown);
  }
  if (negated) items = Complement(std::move(items));
  set->insert(set->end(), items.begin(), items.end());
}

// Returns a pointer into the table, or null for an unknown name. Names are compared exactly, so
// case matters.
const NamedClass* FindClass(std::span<const NamedClass> table,
                            std::string_view name) {
  for (const NamedClass& c : table) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace

// Recursive-descent parser for one text. An instance is used once: `pos_` starts at 0 and is not
// reset, and the text, the limits and the tree are borrowed and must outlive it.
class RegexpParser {
 public:
  RegexpParser(std::string_view text, const RegexpLimits& limits,
               RegexpTree* tree)
      : text_(text), limits_(limits), tree_(tree) {}

  base::Error Parse() {
    // The text length is checked before anything else, so an oversized text costs no nodes.
    if (text_.size() > limits_.max_text) return Fail("expression too large");
    Flags flags;
    base::Result<RegexpNode*> root = ParseAlternation(&flags, 0);
    if (!root.ok()) return root.error();
    // ParseAlternation stops at the end or at a ")" it does not own. Groups consume their own ")",
    // so at the top level anything left over begins with an unmatched one.
    if (pos_ != text_.size()) return Fail("unexpected )");
    tree_->root_ = *root;
    return {};
  }

  // A node made from operands that already passed the limits.
  static base::Error Seal(RegexpNode* n, const RegexpLimits& limits) {
    // Operands must be sealed first, since height and size are sums over theirs. A shared operand
    // counts once per use, so size measures the expanded tree, not the stored nodes: simplifying
    // (?:a{1000}){1000} gives 1000 * 1001 + 1 = 1,001,001 although few nodes exist. This bounds
    // the work of code that walks the tree recursively.
    uint32_t height = 0;
    size_t size = 1;
    for (const RegexpNode* sub : n->subs) {
      height = std::max(height, sub->height);
      size += sub->size;
    }
    n->height = height + 1;
    n->size = size;
    if (n->height > static_cast<uint32_t>(limits.max_depth)) {
      return Fail("expression nests too deeply");
    }
    if (n->size > limits.max_nodes) return Fail("expression too large");
    return {};
  }

  // A fresh node, or null when the tree holds as many as the limit allows.
  static RegexpNode* NewNode(RegexpTree* tree, RegexpOp op,
                             const RegexpLimits& limits) {
    // This limit bounds the nodes stored, while Seal bounds the expanded size. Callers keep the
    // returned pointer while more nodes are added, so `nodes_` must not relocate its elements as
    // it grows.
    if (tree->nodes_.size() >= limits.max_nodes) return nullptr;
    RegexpNode& n = tree->nodes_.emplace_back();
    n.op = op;
    return &n;
  }

 private:
  // Flags in force at the current point. Each group works on its own copy, so a change inside a
  // group ends with it.
  struct Flags {
    bool fold = false;
    bool multi_line = false;
    bool dot_nl = false;
    bool ungreedy = false;
  };

  // Null when the tree is full; `Sealed` and the callers that fill a node
  // first report that.
  RegexpNode* New(RegexpOp op) { return NewNode(tree_, op, limits_); }

  base::Result<RegexpNode*> Sealed(RegexpNode* n) {
    if (n == nullptr) return TooLarge();
    QV_RETURN_IF_ERROR(Seal(n, limits_));
    return n;
  }

  bool AtEnd() const { return pos_ >= text_.size(); }
  char Peek(size_t ahead = 0) const {
    // NUL stands for "past the end", but the text may also contain a real NUL, so code that needs
    // to tell them apart must ask AtEnd.
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  bool LookingAt(std::string_view s) const {
    return text_.substr(pos_).substr(0, s.size()) == s;
  }

  // The same `flags` pointer serves every branch, so a flag group in one branch also affects the
  // later ones: in "(a(?i)b|c)d" the "c" folds, while "d", outside the group, does not.
  base::Result<RegexpNode*> ParseAlternation(Flags* flags, int depth) {
    std::vector<RegexpNode*> branches;
    while (true) {
      base::Result<RegexpNode*> branch = ParseConcat(flags, depth);
      if (!branch.ok()) return branch.error();
      // A non-capturing group returns its bare body, so "(?:a|b)|c" arrives here with an
      // alternation as its first branch. Splicing its branches in keeps their order, which
      // leftmost-first matching depends on, and gives one flat a, b, c.
      if ((*branch)->op == RegexpOp::kAlternate) {
        // Nodes of this tree, still being built.
        for (const RegexpNode* sub : (*branch)->subs) {
          branches.push_back(const_cast<RegexpNode*>(sub));
        }
      } else {
        branches.push_back(*branch);
      }
      if (Peek() != '|' || AtEnd()) break;
      ++pos_;
    }
    if (branches.size() == 1) return branches[0];
    RegexpNode* alt = New(RegexpOp::kAlternate);
    if (alt == nullptr) return TooLarge();
    alt->subs.assign(branches.begin(), branches.end());
    return Sealed(alt);
  }

  // Reads items up to a "|", a ")" or the end, and leaves that character for the caller. Each item
  // stays separate until the end so that a repetition can take the last one as its operand.
  base::Result<RegexpNode*> ParseConcat(Flags* flags, int depth) {
    std::vector<RegexpNode*> items;
    bool last_was_repeat = false;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      const char c = Peek();
      // A "{" that does not start a well-formed count, as in "a{,3}", fails this test and is read
      // further down as a literal brace.
      if (c == '*' || c == '+' || c == '?' || (c == '{' && RepeatAt(pos_).ok)) {
        if (items.empty()) return Fail("missing argument to repetition");
        // Rejects "a**". The non-greedy mark in "a*?" is no second operator, because ParseRepeat
        // has already consumed it, and "(?:a*)*" passes because the group resets the marker.
        if (last_was_repeat) return Fail("bad repetition operator");
        base::Result<RegexpNode*> rep = ParseRepeat(items.back(), *flags);
        if (!rep.ok()) return rep.error();
        items.back() = *rep;
        last_was_repeat = true;
        continue;
      }
      last_was_repeat = false;
      // Handled here and not in ParseAtom because a quoted run can yield any number of items,
      // including none.
      if (LookingAt("\\Q")) {
        QV_RETURN_IF_ERROR(ParseQuoted(*flags, &items));
        continue;
      }
      if (c == '(') {
        bool flags_only = false;
        base::Result<RegexpNode*> group = ParseGroup(flags, depth, &flags_only);
        if (!group.ok()) return group.error();
        // A group such as "(?i)" returns a null node and only changes the flags, so it must not
        // become an item.
        if (!flags_only) items.push_back(*group);
        continue;
      }
      base::Result<RegexpNode*> atom = ParseAtom(*flags);
      if (!atom.ok()) return atom.error();
      items.push_back(*atom);
    }
    // Literals are joined only now, after the repetitions have taken their operands: "abc*"
    // becomes the literal "ab" and a star over "c", not a star over "abc".
    return BuildConcat(std::move(items));
  }

  // Flattens nested concatenations and joins adjacent literals with the
  // same flags.
  base::Result<RegexpNode*> BuildConcat(std::vector<RegexpNode*> items) {
    std::vector<RegexpNode*> flat;
    for (RegexpNode* item : items) {
      if (item->op == RegexpOp::kConcat) {
        for (const RegexpNode* sub : item->subs) {
          flat.push_back(const_cast<RegexpNode*>(sub));
        }
      } else {
        flat.push_back(item);
      }
    }
    std::vector<RegexpNode*> out;
    // The literal this concatenation is building from a run of literals; the
    // run's own nodes stay untouched.
    RegexpNode* run = nullptr;
    for (RegexpNode* item : flat) {
      if (item->op == RegexpOp::kLiteral && !out.empty() &&
          out.back()->op == RegexpOp::kLiteral &&
          out.back()->fold_case == item->fold_case) {
        // A new node is made only when a second literal joins the first. In "abc.d" the "b"
        // creates a run holding "a", then "b" and "c" are appended; the "." ends the run, and "d"
        // stays the node it was.
        if (run == nullptr) {
          run = New(RegexpOp::kLiteral);
          if (run == nullptr) return TooLarge();
          run->fold_case = item->fold_case;
          run->text = out.back()->text;
          out.back() = run;
        }
        run->text.append(item->text);
        continue;
      }
      run = nullptr;
      out.push_back(item);
    }
    // An empty branch or body, as in "a|" or "()", needs a node of its own so that parents always
    // have an operand.
    if (out.empty()) return Sealed(New(RegexpOp::kEmptyMatch));
    if (out.size() == 1) return out[0];
    RegexpNode* cat = New(RegexpOp::kConcat);
    if (cat == nullptr) return TooLarge();
    cat->subs.assign(out.begin(), out.end());
    return Sealed(cat);
  }

  struct RepeatSpec {
    bool ok = false;
    int min = 0;
    int max = 0;
    size_t len = 0;
  };

  // "{n}", "{n,}" or "{n,m}" at `at`, with the library's integer rules: no
  // leading zeros and no more than eight digits, else the brace is a
  // literal. Bounds above the limit are reported by ParseRepeat.
  RepeatSpec RepeatAt(size_t at) const {
    // `ok` stays false on each early return, and the other fields may then be partly filled, so
    // callers must test `ok` first. For "{2,5}" the result is min 2, max 5 and len 5.
    RepeatSpec spec;
    size_t i = at;
    if (i >= text_.size() || text_[i] != '{') return spec;
    ++i;
    auto integer = [&](int* out) {
      if (i >= text_.size() || !IsDigit(text_[i])) return false;
      // "0" alone is accepted, while "01" is not.
      if (i + 1 < text_.size() && text_[i] == '0' && IsDigit(text_[i + 1])) {
        return false;
      }
      int n = 0;
      while (i < text_.size() && IsDigit(text_[i])) {
        // Checked before the multiplication, so `n` never exceeds 999,999,999 and cannot overflow
        // an int.
        if (n >= 100000000) return false;
        n = n * 10 + (text_[i] - '0');
        ++i;
      }
      *out = n;
      return true;
    };
    if (!integer(&spec.min)) return spec;
    spec.max = spec.min;
    if (i < text_.size() && text_[i] == ',') {
      ++i;
      if (i < text_.size() && text_[i] == '}') {
        // -1 marks a missing upper bound. ParseRepeat and the simplifier test for it before
        // comparing the bounds.
        spec.max = -1;
      } else if (!integer(&spec.max)) {
        return spec;
      }
    }
    if (i >= text_.size() || text_[i] != '}') return spec;
    spec.ok = true;
    spec.len = i + 1 - at;
    return spec;
  }

  // Consumes the operator at `pos_` and an optional "?" after it, and wraps `operand`. ParseConcat
  // has already checked that an operator stands there and, for a brace, that RepeatAt accepts it.
  base::Result<RegexpNode*> ParseRepeat(RegexpNode* operand,
                                        const Flags& flags) {
    RegexpNode* rep;
    const char c = Peek();
    if (c == '{') {
      const RepeatSpec spec = RepeatAt(pos_);
      // "{1001}" and "{5,2}" are well-formed counts, so they are errors here, not literal text.
      // For "{3,}" the order check is skipped because max is -1.
      if (spec.min > kMaxRepeat || spec.max > kMaxRepeat ||
          (spec.max >= 0 && spec.max < spec.min)) {
        return Fail("invalid repetition size");
      }
      rep = New(RegexpOp::kRepeat);
      rep->min = spec.min;
      rep->max = spec.max;
      pos_ += spec.len;
    } else {
      rep = New(c == '*'   ? RegexpOp::kStar
                : c == '+' ? RegexpOp::kPlus
                           : RegexpOp::kQuest);
      ++pos_;
    }
    bool non_greedy = false;
    if (Peek() == '?' && !AtEnd()) {
      non_greedy = true;
      ++pos_;
    }
    if (rep == nullptr) return TooLarge();
    // The U flag swaps the meaning of the mark: under (?U), "a*" is non-greedy and "a*?" is
    // greedy.
    rep->non_greedy = non_greedy != flags.ungreedy;
    rep->subs.push_back(operand);
    return Sealed(rep);
  }

  // "\Q...\E": every character a literal item of its own, so that a
  // repetition after it applies to the last one only.
  base::Error ParseQuoted(const Flags& flags, std::vector<RegexpNode*>* items) {
    pos_ += 2;
    while (!AtEnd()) {
      // A backslash followed by anything but "E" is an ordinary character inside the quotes.
      if (LookingAt("\\E")) {
        pos_ += 2;
        return {};
      }
      base::Result<char32_t> r = NextRune();
      if (!r.ok()) return r.error();
      base::Result<RegexpNode*> lit = Literal(*r, flags);
      if (!lit.ok()) return lit.error();
      items->push_back(*lit);
    }
    // A missing "\E" is no error; the quotes then run to the end of the text.
    return {};
  }

  base::Result<RegexpNode*> ParseGroup(Flags* flags, int depth,
                                       bool* flags_only) {
    // Checked before descending, so the recursion itself is bounded. Seal sees the height only
    // once the recursion has returned, which would be too late to protect the stack.
    if (depth + 1 > limits_.max_depth)
      return Fail("expression nests too deeply");
    const size_t open = pos_;
    ++pos_;  // "("
    // Starts from the enclosing flags. They are written back only for the "(?flags)" form;
    // "(?flags:...)" and captures apply theirs to the body alone.
    Flags inner = *flags;
    RegexpNode* cap = nullptr;
    if (Peek() == '?') {
      if (LookingAt("?P<")) {
        const size_t name_start = pos_ + 3;
        size_t end = name_start;
        while (end < text_.size() && IsWordChar(text_[end])) ++end;
        if (end == name_start || end >= text_.size() || text_[end] != '>') {
          return Fail("invalid named capture group");
        }
        cap = New(RegexpOp::kCapture);
        if (cap == nullptr) return TooLarge();
        cap->name = std::string(text_.substr(name_start, end - name_start));
        pos_ = end + 1;
      } else {
        ++pos_;  // "?"
        bool negate = false;
        bool any_after_negate = false;
        while (true) {
          if (AtEnd()) return Fail("missing )");
          const char c = text_[pos_++];
          if (c == ':' || c == ')') {
            // A minus must be followed by at least one flag, so "(?i-)" fails while "(?i-s)" turns
            // folding on and the "s" flag off.
            if (negate && !any_after_negate) return Fail("invalid flags");
            if (c == ')') {
              *flags = inner;
              *flags_only = true;
              // The null node is not an error. The caller has to look at `flags_only` before using
              // the result.
              return nullptr;
            }
            break;
          }
          if (c == '-') {
            if (negate) return Fail("invalid flags");
            negate = true;
            continue;
          }
          bool* flag = c == 'i'   ? &inner.fold
                       : c == 'm' ? &inner.multi_line
                       : c == 's' ? &inner.dot_nl
                       : c == 'U' ? &inner.ungreedy
                                  : nullptr;
          if (flag == nullptr) return Fail("invalid flags");
          *flag = !negate;
          if (negate) any_after_negate = true;
        }
      }
    } else {
      cap = New(RegexpOp::kCapture);
      if (cap == nullptr) return TooLarge();
    }
    if (cap != nullptr) {
      // Numbered before the body is read, so groups count by their opening parenthesis: in
      // "((a)b)" the outer group is 1 and the inner 2. It also keeps the recorded openings in
      // ascending text order, which CaptureFreeText needs.
      cap->cap = static_cast<int>(tree_->capture_openings_.size()) + 1;
      // `pos_` is now just past the opening, so the length covers "(" alone or the whole "(?P<x>",
      // which is 6 bytes.
      tree_->capture_openings_.push_back({open, pos_ - open});
    }
    base::Result<RegexpNode*> body = ParseAlternation(&inner, depth + 1);
    if (!body.ok()) return body.error();
    if (Peek() != ')' || AtEnd()) return Fail("missing )");
    ++pos_;
    // A non-capturing group leaves no node behind. That is what lets the flattening in
    // ParseAlternation and BuildConcat see its contents.
    if (cap == nullptr) return *body;
    cap->subs.push_back(*body);
    return Sealed(cap);
  }

  base::Result<char32_t> NextRune() {
    const base::DecodedRune d = base::DecodeRune(text_.substr(pos_));
    // The width tells a broken byte from a real U+FFFD in the text, which takes three bytes and is
    // a normal character.
    if (d.rune == base::kRuneError && d.width == 1) {
      return Fail("invalid UTF-8");
    }
    pos_ += d.width;
    return d.rune;
  }

  base::Result<RegexpNode*> Literal(char32_t r, const Flags& flags) {
    // A value from an escape such as \x{D800} has not been through the UTF-8 decoder, so it is
    // checked here before it is encoded.
    if (!base::ValidRune(r)) return Fail("invalid character");
    RegexpNode* lit = New(RegexpOp::kLiteral);
    if (lit == nullptr) return TooLarge();
    // Characters without case are marked exact even under (?i), which lets BuildConcat join them
    // with exact neighbours.
    lit->fold_case = flags.fold && Folds(r);
    base::AppendRune(&lit->text, r);
    return Sealed(lit);
  }

  base::Result<RegexpNode*> ParseAtom(const Flags& flags) {
    const char c = Peek();
    switch (c) {
      case '[':
        return ParseClass(flags);
      case '.':
        ++pos_;
        return Sealed(
            New(flags.dot_nl ? RegexpOp::kAnyChar : RegexpOp::kAnyCharNotNL));
      case '^':
        ++pos_;
        return Sealed(New(flags.multi_line ? RegexpOp::kBeginLine
                                           : RegexpOp::kBeginText));
      case '$':
        ++pos_;
        return Sealed(
            New(flags.multi_line ? RegexpOp::kEndLine : RegexpOp::kEndText));
      case '\\':
        return ParseEscapeAtom(flags);
      // Characters that are special only in some places arrive here as literals: a "]" outside a
      // class, a "}", and a "{" that starts no count.
      default: {
        base::Result<char32_t> r = NextRune();
        if (!r.ok()) return r.error();
        return Literal(*r, flags);
      }
    }
  }

  // Handles a backslash outside a class. The single-operator cases only choose `op` and share the
  // advance at the end; the class and literal cases return early because their helpers move `pos_`
  // themselves.
  base::Result<RegexpNode*> ParseEscapeAtom(const Flags& flags) {
    if (pos_ + 1 >= text_.size()) return Fail("trailing \\");
    const char c = text_[pos_ + 1];
    RegexpOp op;
    switch (c) {
      case 'A':
        op = RegexpOp::kBeginText;
        break;
      case 'z':
        op = RegexpOp::kEndText;
        break;
      case 'b':
        op = RegexpOp::kWordBoundary;
        break;
      case 'B':
        op = RegexpOp::kNoWordBoundary;
        break;
      case 'C':
        op = RegexpOp::kAnyByte;
        break;
      case 'd':
      case 'D':
      case 's':
      case 'S':
      case 'w':
      case 'W':
      case 'p':
      case 'P': {
        RegexpNode* cls = New(RegexpOp::kCharClass);
        if (cls == nullptr) return TooLarge();
        QV_RETURN_IF_ERROR(
            ParseClassEscape(flags, &cls->ranges, &cls->unknown_class));
        SortRanges(&cls->ranges);
        return Sealed(cls);
      }
      default: {
        base::Result<char32_t> r = ParseLiteralEscape();
        if (!r.ok()) return r.error();
        return Literal(*r, flags);
      }
    }
    pos_ += 2;
    return Sealed(New(op));
  }

  // Adds the class of "\d", "\s", "\w", their negations, or a Unicode
  // class ("\pL", "\p{Greek}", "\PL"), which makes the class unknown.
  base::Error ParseClassEscape(const Flags& flags, std::vector<RuneRange>* set,
                               bool* unknown) {
    // Callers must have checked that the letter is one of d, s, w, p or either's upper case. The
    // table lookup below is used without a null test on the strength of that.
    const char c = text_[pos_ + 1];
    pos_ += 2;
    if (c != 'p' && c != 'P') {
      // Setting bit 0x20 turns an ASCII capital into its lower-case form, so "D" finds the row
      // "d", and the difference between the two letters means negation.
      const char lower = static_cast<char>(c | 0x20);
      const NamedClass* cls =
          FindClass(kPerlClasses, std::string_view(&lower, 1));
      AddNamedClass(set, *cls, c != lower, flags.fold, unknown);
      return {};
    }
    *unknown = true;
    if (AtEnd()) return Fail("invalid character class");
    if (Peek() == '{') {
      // The name between the braces is skipped without being looked up, so an unfamiliar name
      // passes here. No ranges are added; the unknown mark is all that records the class.
      const size_t close = text_.find('}', pos_);
      if (close == std::string_view::npos || close == pos_ + 1) {
        return Fail("invalid character class");
      }
      pos_ = close + 1;
      return {};
    }
    // The one-letter form reads a whole character, so `pos_` stays on a UTF-8 boundary.
    base::Result<char32_t> r = NextRune();
    return r.ok() ? base::Error() : r.error();
  }

  // A backslash escape that stands for one character.
  base::Result<char32_t> ParseLiteralEscape() {
    if (pos_ + 1 >= text_.size()) return Fail("trailing \\");
    const char c = text_[pos_ + 1];
    pos_ += 2;
    switch (c) {
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // A lone digit would be a backreference.
        if (AtEnd() || Peek() < '0' || Peek() > '7') {
          return Fail("invalid escape");
        }
        [[fallthrough]];
      case '0': {
        char32_t code = static_cast<char32_t>(c - '0');
        // Takes at most two more octal digits: "\101" is 1 * 64 + 0 * 8 + 1 = 65, the letter "A",
        // and "\0" alone is 0.
        for (int i = 0; i < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7';
             ++i) {
          code = code * 8 + static_cast<char32_t>(Peek() - '0');
          ++pos_;
        }
        return code;
      }
      case 'x': {
        if (Peek() == '{') {
          ++pos_;
          char32_t code = 0;
          int digits = 0;
          while (!AtEnd() && base::HexDigitValue(Peek()) >= 0) {
            code =
                code * 16 + static_cast<char32_t>(base::HexDigitValue(Peek()));
            ++pos_;
            // Tested after each digit, so `code` is at most U+10FFFF before it is multiplied by 16
            // and cannot overflow. The digit count stops long runs of leading zeros, which would
            // leave the value small.
            if (++digits > 8 || code > base::kMaxRune) {
              return Fail("invalid escape");
            }
          }
          if (digits == 0 || Peek() != '}' || AtEnd()) {
            return Fail("invalid escape");
          }
          ++pos_;
          return code;
        }
        const int hi = base::HexDigitValue(Peek(0));
        const int lo =
            pos_ + 1 < text_.size() ? base::HexDigitValue(Peek(1)) : -1;
        // Without braces exactly two hex digits are required: "\x41" is 4 * 16 + 1 = 65, and "\x4"
        // fails.
        if (AtEnd() || hi < 0 || lo < 0) return Fail("invalid escape");
        pos_ += 2;
        return static_cast<char32_t>(hi * 16 + lo);
      }
      case 'a':
        return U'\a';
      case 'f':
        return U'\f';
      case 't':
        return U'\t';
      case 'n':
        return U'\n';
      case 'r':
        return U'\r';
      case 'v':
        return U'\v';
      default:
        // Any other ASCII character that is not a letter or digit stands
        // for itself.
        if (static_cast<unsigned char>(c) < 0x80 && !IsAlpha(c) &&
            !IsDigit(c)) {
          return static_cast<char32_t>(c);
        }
        return Fail("invalid escape");
    }
  }

  base::Result<char32_t> ParseClassChar() {
    if (AtEnd()) return Fail("missing ]");
    if (Peek() == '\\') return ParseLiteralEscape();
    return NextRune();
  }

  base::Result<RegexpNode*> ParseClass(const Flags& flags) {
    RegexpNode* cls = New(RegexpOp::kCharClass);
    if (cls == nullptr) return TooLarge();
    ++pos_;  // "["
    bool negated = false;
    // `first` is still true after the "^", so a "]" that follows it is a member: "[^]a]" excludes
    // "]" and "a".
    if (Peek() == '^' && !AtEnd()) {
      negated = true;
      ++pos_;
    }
    std::vector<RuneRange>& set = cls->ranges;
    bool first = true;
    while (true) {
      if (AtEnd()) return Fail("missing ]");
      const char c = Peek();
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (LookingAt("[:")) {
        const size_t close = text_.find(":]", pos_ + 2);
        // Without a closing ":]" later in the text, the "[" is an ordinary member and falls
        // through to the range code.
        if (close != std::string_view::npos) {
          std::string_view name = text_.substr(pos_ + 2, close - pos_ - 2);
          // "[:^alpha:]" negates this one named class, independently of a "^" at the start of the
          // brackets.
          const bool neg = !name.empty() && name[0] == '^';
          if (neg) name.remove_prefix(1);
          const NamedClass* posix = FindClass(kPosixClasses, name);
          if (posix == nullptr) return Fail("invalid character class");
          AddNamedClass(&set, *posix, neg, flags.fold, &cls->unknown_class);
          pos_ = close + 2;
          continue;
        }
      }
      if (c == '\\' && pos_ + 1 < text_.size()) {
        const char e = text_[pos_ + 1];
        if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' ||
            e == 'W' || e == 'p' || e == 'P') {
          QV_RETURN_IF_ERROR(
              ParseClassEscape(flags, &set, &cls->unknown_class));
          continue;
        }
      }
      base::Result<char32_t> lo = ParseClassChar();
      if (!lo.ok()) return lo.error();
      char32_t hi = *lo;
      // A "-" right before "]" is a member, so "[a-]" holds "a" and "-". A leading "-" needs no
      // special case, because it is read as `lo`.
      if (Peek() == '-' && pos_ + 1 < text_.size() && text_[pos_ + 1] != ']') {
        ++pos_;
        base::Result<char32_t> h = ParseClassChar();
        if (!h.ok()) return h.error();
        if (*h < *lo) return Fail("invalid character class range");
        hi = *h;
      }
      AddRange(&set, *lo, hi, flags.fold, &cls->unknown_class);
    }
    // Negation comes after folding, so "(?i)[^k]" excludes "k", "K" and KELVIN SIGN alike.
    // `unknown_class` is kept, since the complement of an incomplete set is no more reliable.
    if (negated) set = Complement(std::move(set));
    SortRanges(&set);
    return Sealed(cls);
  }

  std::string_view text_;
  const RegexpLimits& limits_;
  RegexpTree* tree_;
  // Byte offset of the next unread character.
  size_t pos_ = 0;
};

base::Result<RegexpTree> ParseRegexp(std::string_view text,
                                     const RegexpLimits& limits) {
  RegexpTree tree;
  RegexpParser parser(text, limits, &tree);
  QV_RETURN_IF_ERROR(parser.Parse());
  return tree;
}

namespace {

// Removes kRepeat nodes by expressing counts through star, plus, quest and concatenation. Existing
// nodes are not modified: a changed node is copied, an unchanged subtree is reused, and one
// operand may end up with several parents. The result is therefore a shared graph that must be
// treated as read-only.
class Simplifier {
 public:
  Simplifier(RegexpTree* tree, const RegexpLimits& limits)
      : tree_(tree), limits_(limits) {}

  base::Result<const RegexpNode*> Simplify(const RegexpNode* n) {
    switch (n->op) {
      case RegexpOp::kCapture:
      case RegexpOp::kConcat:
      case RegexpOp::kAlternate:
      case RegexpOp::kStar:
      case RegexpOp::kPlus:
      case RegexpOp::kQuest: {
        std::vector<const RegexpNode*> subs;
        bool changed = false;
        for (const RegexpNode* sub : n->subs) {
          base::Result<const RegexpNode*> s = Simplify(sub);
          if (!s.ok()) return s.error();
          // A different pointer is the sign that something below was rewritten. When no operand
          // changed, the node itself is returned and costs nothing.
          changed = changed || *s != sub;
          subs.push_back(*s);
        }
        if (!changed) return n;
        RegexpNode* copy = New(n->op);
        if (copy == nullptr) return TooLarge();
        copy->non_greedy = n->non_greedy;
        // The group number is copied, not reassigned, so the copies still refer to the same group
        // of the text.
        copy->cap = n->cap;
        copy->name = n->name;
        copy->subs = std::move(subs);
        return Sealed(copy);
      }
      case RegexpOp::kRepeat:
        return SimplifyRepeat(n);
      default:
        return n;
    }
  }

 private:
  RegexpNode* New(RegexpOp op) {
    return RegexpParser::NewNode(tree_, op, limits_);
  }

  base::Result<const RegexpNode*> Sealed(RegexpNode* n) {
    if (n == nullptr) return TooLarge();
    QV_RETURN_IF_ERROR(RegexpParser::Seal(n, limits_));
    return n;
  }

  base::Result<const RegexpNode*> Op(RegexpOp op, bool non_greedy,
                                     std::vector<const RegexpNode*> subs) {
    RegexpNode* n = New(op);
    if (n == nullptr) return TooLarge();
    n->non_greedy = non_greedy;
    n->subs = std::move(subs);
    return Sealed(n);
  }

  // Expands a count by using the same simplified operand several times. The concatenations made
  // here are neither flattened nor joined as in BuildConcat: "a{2}" becomes two literals "a", not
  // one "aa".
  base::Result<const RegexpNode*> SimplifyRepeat(const RegexpNode* n) {
    base::Result<const RegexpNode*> simplified = Simplify(n->subs[0]);
    if (!simplified.ok()) return simplified.error();
    const RegexpNode* x = *simplified;
    const bool ng = n->non_greedy;
    const int min = n->min;
    const int max = n->max;
    if (max == -1) {
      if (min == 0) return Op(RegexpOp::kStar, ng, {x});
      base::Result<const RegexpNode*> plus = Op(RegexpOp::kPlus, ng, {x});
      if (min == 1 || !plus.ok()) return plus;
      // The cases 0 and 1 have returned, so min - 1 is at least 1: "x{3,}" becomes x, x, x+.
      std::vector<const RegexpNode*> parts(static_cast<size_t>(min - 1), x);
      parts.push_back(*plus);
      return Op(RegexpOp::kConcat, false, std::move(parts));
    }
    // Drops the operand along with its captures, although their entries in the recorded openings
    // remain.
    if (min == 0 && max == 0) return Sealed(New(RegexpOp::kEmptyMatch));
    if (min == 1 && max == 1) return x;
    std::vector<const RegexpNode*> parts(static_cast<size_t>(min), x);
    if (max > min) {
      base::Result<const RegexpNode*> suffix = Op(RegexpOp::kQuest, ng, {x});
      // Builds the optional copies from the inside out: "x{2,5}" becomes x, x, (x(x(x)?)?)?.
      // Nesting means a later copy is tried only when the one before it matched. Each further copy
      // adds two to the height, so a large gap between min and max can hit the depth limit.
      for (int i = min + 1; i < max && suffix.ok(); ++i) {
        base::Result<const RegexpNode*> pair =
            Op(RegexpOp::kConcat, false, {x, *suffix});
        if (!pair.ok()) return pair;
        suffix = Op(RegexpOp::kQuest, ng, {*pair});
      }
      if (!suffix.ok()) return suffix;
      parts.push_back(*suffix);
    }
    // With min 0 the optional chain is the only part, so "x{0,3}" needs no concatenation around
    // it.
    if (parts.size() == 1) return parts[0];
    return Op(RegexpOp::kConcat, false, std::move(parts));
  }

  RegexpTree* tree_;
  const RegexpLimits& limits_;
};

// Appends a compact form for inspection: "(a|b)+" gives plus{cap{1:alt{lit{a} lit{b}}}}. Operators
// with operands write their own opening brace, and the `subs` helper writes the separators and the
// closing brace.
void Dump(const RegexpNode* n, std::string* out) {
  auto subs = [&] {
    for (size_t i = 0; i < n->subs.size(); ++i) {
      if (i > 0) out->push_back(' ');
      Dump(n->subs[i], out);
    }
    out->push_back('}');
  };
  switch (n->op) {
    case RegexpOp::kNoMatch:
      out->append("no");
      return;
    case RegexpOp::kEmptyMatch:
      out->append("emp");
      return;
    case RegexpOp::kLiteral:
      out->append(n->fold_case ? "litfold{" : "lit{").append(n->text);
      out->push_back('}');
      return;
    case RegexpOp::kCharClass:
      out->append(n->unknown_class ? "cc?{" : "cc{");
      for (const RuneRange& r : n->ranges) {
        base::AppendRune(out, r.lo);
        if (r.hi != r.lo) {
          out->push_back('-');
          base::AppendRune(out, r.hi);
        }
      }
      out->push_back('}');
      return;
    case RegexpOp::kAnyCharNotNL:
      out->append("dnl");
      return;
    case RegexpOp::kAnyChar:
      out->append("dot");
      return;
    case RegexpOp::kAnyByte:
      out->append("byte");
      return;
    case RegexpOp::kBeginLine:
      out->append("bol");
      return;
    case RegexpOp::kEndLine:
      out->append("eol");
      return;
    case RegexpOp::kBeginText:
      out->append("bot");
      return;
    case RegexpOp::kEndText:
      out->append("eot");
      return;
    case RegexpOp::kWordBoundary:
      out->append("wb");
      return;
    case RegexpOp::kNoWordBoundary:
      out->append("nwb");
      return;
    case RegexpOp::kCapture:
      out->append("cap{").append(std::to_string(n->cap));
      if (!n->name.empty()) out->append(",").append(n->name);
      out->append(":");
      subs();
      return;
    case RegexpOp::kStar:
      out->append(n->non_greedy ? "nstar{" : "star{");
      subs();
      return;
    case RegexpOp::kPlus:
      out->append(n->non_greedy ? "nplus{" : "plus{");
      subs();
      return;
    case RegexpOp::kQuest:
      out->append(n->non_greedy ? "nque{" : "que{");
      subs();
      return;
    case RegexpOp::kRepeat:
      out->append("rep{").append(std::to_string(n->min)).append(",");
      out->append(std::to_string(n->max)).append(":");
      subs();
      return;
    case RegexpOp::kConcat:
      out->append("cat{");
      subs();
      return;
    case RegexpOp::kAlternate:
      out->append("alt{");
      subs();
      return;
  }
}

}  // namespace

base::Result<RegexpTree> SimplifyRegexp(RegexpTree tree,
                                        const RegexpLimits& limits) {
  // A tree without a root is returned unchanged.
  if (tree.root_ == nullptr) return tree;
  // New nodes go into the tree that already holds the parsed ones, and the old ones are not
  // removed, so both count towards the node limit. An expression may thus parse and still fail
  // here.
  Simplifier simplifier(&tree, limits);
  base::Result<const RegexpNode*> root = simplifier.Simplify(tree.root_);
  if (!root.ok()) return root.error();
  tree.root_ = *root;
  return tree;
}

base::Result<RegexpTree> ParseSimplifiedRegexp(std::string_view text,
                                               const RegexpLimits& limits) {
  base::Result<RegexpTree> tree = ParseRegexp(text, limits);
  if (!tree.ok()) return tree.error();
  return SimplifyRegexp(std::move(*tree), limits);
}

// Counts occurrences in the tree, not distinct groups. After simplification "(a){3}" counts as 3,
// because the shared node is visited once per use, while the recorded openings list it once.
size_t CountCaptures(const RegexpNode* node) {
  if (node == nullptr) return 0;
  size_t n = node->op == RegexpOp::kCapture ? 1 : 0;
  for (const RegexpNode* sub : node->subs) n += CountCaptures(sub);
  return n;
}

// `text` must be the one the tree was parsed from, since the openings are offsets into it. Only
// the openings are replaced, so flags, classes and counts keep their spelling: "(?P<x>a)(b)" has
// openings at 0 (6 bytes) and 8 (1 byte) and becomes "(?:a)(?:b)". An empty result means there was
// no capture to remove.
std::string CaptureFreeText(std::string_view text, const RegexpTree& tree) {
  if (tree.capture_openings().empty()) return {};
  std::string out;
  out.reserve(text.size());
  size_t last = 0;
  for (const CaptureOpening& open : tree.capture_openings()) {
    out.append(text.substr(last, open.pos - last));
    out.append("(?:");
    // Skips the old opening. The next round copies from here up to the next one, which works
    // because the openings are in ascending order and do not overlap.
    last = open.pos + open.len;
  }
  out.append(text.substr(last));
  return out;
}

std::string DumpRegexp(const RegexpNode* node) {
  std::string out;
  // A null node gives an empty string, so the root of an empty tree can be passed directly.
  if (node != nullptr) Dump(node, &out);
  return out;
}

}  // namespace quorvane::grok
