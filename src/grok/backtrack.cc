#include "src/grok/backtrack.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <map>

#include "src/base/utf8.h"

namespace quorvane::grok {

namespace {

enum class Op : uint8_t {
  kFail,
  kMatch,
  kAlt,
  kCapture,
  kEmpty,
  kLiteral,
  kSet,
  kAnyNotNL,
  kAny,
};

// Largest program the finder is built for.
constexpr size_t kMaxProgram = 1 << 16;
// Most (instruction, position) states a search remembers: 256 KiB of bits.
constexpr size_t kMaxMemoStates = size_t{1} << 21;
// Most steps of a search without memory, and most pending jobs of any
// search (16 MiB), whatever the line's length.
constexpr size_t kMaxSteps = size_t{1} << 21;
constexpr size_t kMaxJobs = size_t{1} << 20;
// Per-thread buffers above this are given back after a run.
constexpr size_t kKeepBytes = size_t{1} << 20;

bool IsWordByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z') || c == '_';
}

bool Nullable(const RegexpNode* n) {
  switch (n->op) {
    case RegexpOp::kEmptyMatch:
    case RegexpOp::kBeginLine:
    case RegexpOp::kEndLine:
    case RegexpOp::kBeginText:
    case RegexpOp::kEndText:
    case RegexpOp::kWordBoundary:
    case RegexpOp::kNoWordBoundary:
    case RegexpOp::kStar:
    case RegexpOp::kQuest:
      return true;
    case RegexpOp::kCapture:
    case RegexpOp::kPlus:
      return Nullable(n->subs[0]);
    case RegexpOp::kConcat:
      for (const RegexpNode* sub : n->subs) {
        if (!Nullable(sub)) return false;
      }
      return true;
    case RegexpOp::kAlternate:
      for (const RegexpNode* sub : n->subs) {
        if (Nullable(sub)) return true;
      }
      return false;
    case RegexpOp::kRepeat:
      return n->min == 0 || Nullable(n->subs[0]);
    default:
      return false;
  }
}

}  // namespace

struct Backtracker::Inst {
  Op op = Op::kFail;
  // kEmpty: the assertion (a RegexpOp).
  RegexpOp empty = RegexpOp::kEmptyMatch;
  uint32_t out = 0;
  // kAlt: the lower-priority branch; kCapture: the slot (-1: not recorded);
  // kLiteral: offset into the literal pool; kSet: the set.
  int32_t arg = 0;
  // kLiteral: length.
  uint32_t len = 0;
  // kAlt: the next-byte sets of the two branches, indices into first_.
  uint32_t first_out = 0;
  uint32_t first_arg = 0;
  // kAlt: a greedy loop over one character whose set of bytes first_out
  // tells exactly (ASCII alone, or with every character beyond it), which
  // a search runs as one scan.
  bool span = false;
};

// The bytes that may come next on some successful path from an
// instruction, so that a branch the next byte cannot take is never
// pushed: a greedy loop over a class then scans without backtracking jobs,
// and an alternative that cannot start here costs one test. A path that
// may match, or check an assertion, before reading a byte takes every byte.
struct Backtracker::ByteSet {
  std::array<uint64_t, 4> bits = {0, 0, 0, 0};

  static ByteSet All() {
    return {{~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}}};
  }
  bool Has(unsigned char b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
  void Add(unsigned char b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
  void Merge(const ByteSet& o) {
    for (size_t i = 0; i < bits.size(); ++i) bits[i] |= o.bits[i];
  }
  auto operator<=>(const ByteSet&) const = default;
};

struct Backtracker::CharSet {
  // Bytes below 0x80.
  std::array<uint64_t, 2> ascii = {0, 0};
  // Characters from U+0080.
  std::vector<RuneRange> high;

  bool Has(char32_t r) const {
    if (r < 0x80) return (ascii[r >> 6] >> (r & 63)) & 1;
    auto it = std::upper_bound(
        high.begin(), high.end(), r,
        [](char32_t v, const RuneRange& range) { return v < range.lo; });
    return it != high.begin() && r <= (it - 1)->hi;
  }
};

namespace {

class Compiler {
 public:
  Compiler(std::vector<Backtracker::Inst>* prog,
           std::vector<Backtracker::CharSet>* sets, std::string* literals,
           int report_groups)
      : prog_(prog),
        sets_(sets),
        literals_(literals),
        report_groups_(report_groups) {}

  // Compiles `n` to run before `next`; returns its first instruction, or
  // false when the node is not read exactly.
  bool Compile(const RegexpNode* n, uint32_t next, uint32_t* start) {
    if (prog_->size() > kMaxProgram) return false;
    switch (n->op) {
      case RegexpOp::kNoMatch:
        *start = Emit({Op::kFail});
        return true;
      case RegexpOp::kEmptyMatch:
        *start = next;
        return true;
      case RegexpOp::kLiteral:
        return CompileLiteral(n, next, start);
      case RegexpOp::kCharClass: {
        if (n->unknown_class) return false;
        Backtracker::CharSet set;
        for (const RuneRange& r : n->ranges) AddToSet(&set, r.lo, r.hi);
        *start = EmitSet(std::move(set), next);
        return true;
      }
      case RegexpOp::kAnyCharNotNL:
        *start = Emit({Op::kAnyNotNL, RegexpOp::kEmptyMatch, next});
        return true;
      case RegexpOp::kAnyChar:
        *start = Emit({Op::kAny, RegexpOp::kEmptyMatch, next});
        return true;
      case RegexpOp::kBeginLine:
      case RegexpOp::kEndLine:
      case RegexpOp::kBeginText:
      case RegexpOp::kEndText:
      case RegexpOp::kWordBoundary:
      case RegexpOp::kNoWordBoundary:
        *start = Emit({Op::kEmpty, n->op, next});
        return true;
      case RegexpOp::kCapture: {
        const bool recorded = n->cap < report_groups_;
        if (!recorded) return Compile(n->subs[0], next, start);
        const uint32_t close =
            Emit({Op::kCapture, RegexpOp::kEmptyMatch, next, 2 * n->cap + 1});
        uint32_t body;
        if (!Compile(n->subs[0], close, &body)) return false;
        *start = Emit({Op::kCapture, RegexpOp::kEmptyMatch, body, 2 * n->cap});
        return true;
      }
      case RegexpOp::kConcat: {
        uint32_t at = next;
        for (size_t i = n->subs.size(); i-- > 0;) {
          if (!Compile(n->subs[i], at, &at)) return false;
        }
        *start = at;
        return true;
      }
      case RegexpOp::kAlternate: {
        std::vector<uint32_t> branches(n->subs.size());
        for (size_t i = 0; i < n->subs.size(); ++i) {
          if (!Compile(n->subs[i], next, &branches[i])) return false;
        }
        uint32_t at = branches.back();
        for (size_t i = branches.size() - 1; i-- > 0;) {
          at = Emit({Op::kAlt, RegexpOp::kEmptyMatch, branches[i],
                     static_cast<int32_t>(at)});
        }
        *start = at;
        return true;
      }
      case RegexpOp::kQuest: {
        uint32_t body;
        if (!Compile(n->subs[0], next, &body)) return false;
        *start = Alt(n->non_greedy, body, next);
        return true;
      }
      case RegexpOp::kStar:
      case RegexpOp::kPlus: {
        // An empty iteration would loop; the library has its own rules for
        // it, which the finder does not copy.
        if (Nullable(n->subs[0])) return false;
        const uint32_t loop = Emit({Op::kAlt});
        uint32_t body;
        if (!Compile(n->subs[0], loop, &body)) return false;
        Backtracker::Inst& alt = (*prog_)[loop];
        alt.out = n->non_greedy ? next : body;
        alt.arg = static_cast<int32_t>(n->non_greedy ? body : next);
        *start = n->op == RegexpOp::kStar ? loop : body;
        return true;
      }
      default:
        return false;  // \C, or a repetition left unsimplified.
    }
  }

 private:
  uint32_t Emit(Backtracker::Inst inst) {
    prog_->push_back(inst);
    return static_cast<uint32_t>(prog_->size() - 1);
  }

  uint32_t Alt(bool non_greedy, uint32_t body, uint32_t next) {
    return non_greedy ? Emit({Op::kAlt, RegexpOp::kEmptyMatch, next,
                              static_cast<int32_t>(body)})
                      : Emit({Op::kAlt, RegexpOp::kEmptyMatch, body,
                              static_cast<int32_t>(next)});
  }

  static void AddToSet(Backtracker::CharSet* set, char32_t lo, char32_t hi) {
    for (char32_t c = lo; c <= hi && c < 0x80; ++c) {
      set->ascii[c >> 6] |= uint64_t{1} << (c & 63);
    }
    if (hi >= 0x80) set->high.push_back({std::max<char32_t>(lo, 0x80), hi});
  }

  uint32_t EmitSet(Backtracker::CharSet set, uint32_t next) {
    sets_->push_back(std::move(set));
    return Emit({Op::kSet, RegexpOp::kEmptyMatch, next,
                 static_cast<int32_t>(sets_->size() - 1)});
  }

  bool CompileLiteral(const RegexpNode* n, uint32_t next, uint32_t* start) {
    if (!n->fold_case) {
      const auto offset = static_cast<int32_t>(literals_->size());
      literals_->append(n->text);
      *start = Emit({Op::kLiteral, RegexpOp::kEmptyMatch, next, offset,
                     static_cast<uint32_t>(n->text.size())});
      return true;
    }
    // Case-insensitive: one set per ASCII letter, with the two characters
    // beyond ASCII that fold onto k and s.
    uint32_t at = next;
    for (size_t i = n->text.size(); i-- > 0;) {
      const auto c = static_cast<unsigned char>(n->text[i]);
      if (c >= 0x80) return false;
      Backtracker::CharSet set;
      AddToSet(&set, c, c);
      if (c >= 'a' && c <= 'z') AddToSet(&set, c - 32, c - 32);
      if (c >= 'A' && c <= 'Z') AddToSet(&set, c + 32, c + 32);
      if (c == 'k' || c == 'K') AddToSet(&set, 0x212A, 0x212A);
      if (c == 's' || c == 'S') AddToSet(&set, 0x17F, 0x17F);
      at = EmitSet(std::move(set), at);
    }
    *start = at;
    return true;
  }

  std::vector<Backtracker::Inst>* prog_;
  std::vector<Backtracker::CharSet>* sets_;
  std::string* literals_;
  int report_groups_;
};

bool EmptyHolds(RegexpOp op, std::string_view text, size_t pos) {
  switch (op) {
    case RegexpOp::kBeginText:
      return pos == 0;
    case RegexpOp::kEndText:
      return pos == text.size();
    case RegexpOp::kBeginLine:
      return pos == 0 || text[pos - 1] == '\n';
    case RegexpOp::kEndLine:
      return pos == text.size() || text[pos] == '\n';
    case RegexpOp::kWordBoundary:
    case RegexpOp::kNoWordBoundary: {
      const bool before =
          pos > 0 && IsWordByte(static_cast<unsigned char>(text[pos - 1]));
      const bool after = pos < text.size() &&
                         IsWordByte(static_cast<unsigned char>(text[pos]));
      return (before != after) == (op == RegexpOp::kWordBoundary);
    }
    default:
      return false;
  }
}

// The character at `pos` of valid UTF-8 text and its width; width 0 at the
// end and inside a character (a search may start there, and the engine's
// character instructions match only whole characters).
inline base::DecodedRune RuneAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return {0, 0};
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) return {b, 1};
  if (b < 0xC0) return {0, 0};
  return base::DecodeRune(text.substr(pos));
}

struct Job {
  uint32_t pc;
  // A restore job puts `pos` back into `slot`.
  int32_t slot;
  int64_t pos;
};

}  // namespace

Backtracker::Backtracker() = default;
Backtracker::~Backtracker() = default;

size_t Backtracker::program_size() const { return prog_.size(); }

std::unique_ptr<const Backtracker> Backtracker::Build(const RegexpTree& tree,
                                                      int report_groups) {
  if (tree.root() == nullptr || report_groups < 1) return nullptr;
  std::unique_ptr<Backtracker> b(new Backtracker);
  b->slots_ = 2 * report_groups;
  Compiler compiler(&b->prog_, &b->sets_, &b->literals_, report_groups);
  const uint32_t match = static_cast<uint32_t>(b->prog_.size());
  b->prog_.push_back({Op::kMatch});
  if (!compiler.Compile(tree.root(), match, &b->start_)) return nullptr;
  if (b->prog_.size() > kMaxProgram) return nullptr;
  b->ComputeFirstBytes();
  return b;
}

void Backtracker::ComputeFirstBytes() {
  const size_t n = prog_.size();
  std::vector<ByteSet> first(n);
  // 0: not seen, 1: waiting for its successors, 2: done.
  std::vector<uint8_t> state(n, 0);
  std::vector<uint32_t> todo;
  auto successors = [](const Inst& in, uint32_t* out) -> int {
    switch (in.op) {
      case Op::kAlt:
        out[0] = in.out;
        out[1] = static_cast<uint32_t>(in.arg);
        return 2;
      case Op::kCapture:
      case Op::kEmpty:
        out[0] = in.out;
        return 1;
      case Op::kLiteral:
        out[0] = in.out;
        return in.len == 0 ? 1 : 0;
      default:
        return 0;
    }
  };
  for (uint32_t root = 0; root < n; ++root) {
    if (state[root] == 2) continue;
    todo.push_back(root);
    while (!todo.empty()) {
      const uint32_t pc = todo.back();
      const Inst& in = prog_[pc];
      uint32_t next[2];
      const int count = successors(in, next);
      if (state[pc] == 0) {
        state[pc] = 1;
        for (int i = 0; i < count; ++i) {
          if (state[next[i]] == 0) todo.push_back(next[i]);
        }
        continue;
      }
      todo.pop_back();
      if (state[pc] == 2) continue;
      state[pc] = 2;
      ByteSet set;
      for (int i = 0; i < count; ++i) {
        // Only a loop without a byte read would leave a successor
        // unfinished here, and the compiler makes none; stay safe anyway.
        set.Merge(state[next[i]] == 2 ? first[next[i]] : ByteSet::All());
      }
      switch (in.op) {
        case Op::kMatch:
        case Op::kAny:
          set = ByteSet::All();
          break;
        case Op::kAnyNotNL:
          set = ByteSet::All();
          set.bits[0] &= ~(uint64_t{1} << '\n');
          break;
        case Op::kLiteral:
          if (in.len > 0)
            set.Add(static_cast<unsigned char>(
                literals_[static_cast<size_t>(in.arg)]));
          break;
        case Op::kSet: {
          const CharSet& cs = sets_[static_cast<size_t>(in.arg)];
          set.bits[0] = cs.ascii[0];
          set.bits[1] = cs.ascii[1];
          if (!cs.high.empty()) set.bits[2] = set.bits[3] = ~uint64_t{0};
          break;
        }
        default:
          break;
      }
      first[pc] = set;
    }
  }
  std::map<ByteSet, uint32_t> index;
  first_.push_back(ByteSet::All());
  index.emplace(ByteSet::All(), 0);
  auto index_of = [&](uint32_t pc) {
    auto [it, added] =
        index.emplace(first[pc], static_cast<uint32_t>(first_.size()));
    if (added) first_.push_back(first[pc]);
    return it->second;
  };
  for (Inst& in : prog_) {
    if (in.op != Op::kAlt) continue;
    in.first_out = index_of(in.out);
    in.first_arg = index_of(static_cast<uint32_t>(in.arg));
  }
  for (size_t pc = 0; pc < n; ++pc) {
    Inst& in = prog_[pc];
    if (in.op != Op::kAlt) continue;
    const Inst& body = prog_[in.out];
    if (body.out != pc) continue;
    if (body.op == Op::kSet) {
      const std::vector<RuneRange>& high =
          sets_[static_cast<size_t>(body.arg)].high;
      in.span = high.empty() || (high.size() == 1 && high[0].lo == 0x80 &&
                                 high[0].hi >= 0x10FFFF);
    } else {
      in.span = body.op == Op::kAny || body.op == Op::kAnyNotNL;
    }
  }
}

Backtracker::Outcome Backtracker::Run(std::string_view text, size_t start,
                                      int* pos, size_t* end) const {
  // First without memory, within a budget that lines matching on one of
  // their first paths stay well inside (a typical access-log line takes
  // under three steps a byte); a line that makes the search thrash is
  // searched again remembering every (instruction, position) already tried,
  // which bounds the work by their number.
  const size_t span = text.size() - start + 1;
  Outcome out = RunOnce<false>(text, start, pos, end, nullptr,
                               std::min(8 * span + 512, kMaxSteps));
  if (out != Outcome::kGaveUp) return out;
  const size_t states = prog_.size() * span;
  if (states > kMaxMemoStates) return Outcome::kGaveUp;
  thread_local std::vector<uint64_t> visited;
  visited.assign((states + 63) / 64, 0);
  // Every state runs at most once and leads to at most two others (a
  // branch has two successors), so this budget never ends the search.
  out = RunOnce<true>(text, start, pos, end, visited.data(), 2 * states + 1024);
  if (visited.capacity() * sizeof(uint64_t) > kKeepBytes) {
    std::vector<uint64_t>().swap(visited);
  }
  return out;
}

template <bool kMemo>
Backtracker::Outcome Backtracker::RunOnce(std::string_view text, size_t start,
                                          int* pos, size_t* end,
                                          uint64_t* visited,
                                          size_t budget) const {
  thread_local std::vector<Job> stack;
  stack.clear();
  // Gives a stack that a long search grew back when the search ends.
  struct Trim {
    ~Trim() {
      if (stack.capacity() * sizeof(Job) > kKeepBytes) {
        std::vector<Job>().swap(stack);
      }
    }
  } trim;
  std::fill(pos + 2, pos + slots_, -1);
  stack.push_back({start_, -1, static_cast<int64_t>(start)});
  const size_t span = text.size() - start + 1;
  size_t steps = 0;
  const char* lits = literals_.data();
  while (!stack.empty()) {
    const Job job = stack.back();
    stack.pop_back();
    if (job.slot >= 0) {
      pos[job.slot] = static_cast<int>(job.pos);
      continue;
    }
    uint32_t pc = job.pc;
    auto at = static_cast<size_t>(job.pos);
    while (true) {
      if (++steps > budget) return Outcome::kGaveUp;
      if constexpr (kMemo) {
        // A state tried before failed then: no path from it succeeds.
        const size_t state = pc * span + (at - start);
        uint64_t& word = visited[state >> 6];
        const uint64_t bit = uint64_t{1} << (state & 63);
        if (word & bit) goto next_job;
        word |= bit;
      }
      const Inst& in = prog_[pc];
      switch (in.op) {
        case Op::kFail:
          goto next_job;
        case Op::kMatch:
          *end = at;
          return Outcome::kMatch;
        case Op::kAlt:
          if (!kMemo && in.span) {
            // The loop's own steps, without a dispatch a byte: the exit is
            // pushed where the next byte could take it, and taken where the
            // loop's character no longer matches.
            const ByteSet& body = first_[in.first_out];
            const ByteSet& exit = first_[in.first_arg];
            size_t p = at;
            while (p < text.size()) {
              const auto b = static_cast<unsigned char>(text[p]);
              if (!body.Has(b)) break;
              // Zero inside a character, where a search may start.
              const size_t width = b < 0x80 ? 1 : RuneAt(text, p).width;
              if (width == 0) break;
              if (exit.Has(b)) {
                if (stack.size() >= kMaxJobs) return Outcome::kGaveUp;
                stack.push_back({static_cast<uint32_t>(in.arg), -1,
                                 static_cast<int64_t>(p)});
              }
              steps += 2;
              if (steps > budget) return Outcome::kGaveUp;
              p += width;
            }
            at = p;
            if (at < text.size() &&
                !exit.Has(static_cast<unsigned char>(text[at]))) {
              goto next_job;
            }
            pc = static_cast<uint32_t>(in.arg);
            continue;
          }
          if (at < text.size()) {
            const auto b = static_cast<unsigned char>(text[at]);
            const bool take = first_[in.first_out].Has(b);
            const bool keep = first_[in.first_arg].Has(b);
            if (!take) {
              if (!keep) goto next_job;
              pc = static_cast<uint32_t>(in.arg);
              continue;
            }
            if (!keep) {
              pc = in.out;
              continue;
            }
          }
          if (stack.size() >= kMaxJobs) return Outcome::kGaveUp;
          stack.push_back(
              {static_cast<uint32_t>(in.arg), -1, static_cast<int64_t>(at)});
          pc = in.out;
          continue;
        case Op::kCapture:
          // Undone when a later path fails back past it.
          if (stack.size() >= kMaxJobs) return Outcome::kGaveUp;
          stack.push_back({0, in.arg, pos[in.arg]});
          pos[in.arg] = static_cast<int>(at);
          pc = in.out;
          continue;
        case Op::kEmpty:
          if (!EmptyHolds(in.empty, text, at)) goto next_job;
          pc = in.out;
          continue;
        case Op::kLiteral: {
          if (text.size() - at < in.len) goto next_job;
          const char* want = lits + in.arg;
          const char* have = text.data() + at;
          // Most literals are a byte or two: a call costs more than them.
          if (in.len <= 8) {
            for (uint32_t k = 0; k < in.len; ++k) {
              if (have[k] != want[k]) goto next_job;
            }
          } else if (memcmp(have, want, in.len) != 0) {
            goto next_job;
          }
          at += in.len;
          pc = in.out;
          continue;
        }
        case Op::kSet: {
          const base::DecodedRune r = RuneAt(text, at);
          if (r.width == 0 || !sets_[static_cast<size_t>(in.arg)].Has(r.rune)) {
            goto next_job;
          }
          at += r.width;
          pc = in.out;
          continue;
        }
        case Op::kAnyNotNL:
        case Op::kAny: {
          const base::DecodedRune r = RuneAt(text, at);
          if (r.width == 0 || (in.op == Op::kAnyNotNL && r.rune == '\n')) {
            goto next_job;
          }
          at += r.width;
          pc = in.out;
          continue;
        }
      }
    }
  next_job:;
  }
  return Outcome::kNoMatch;
}

}  // namespace quorvane::grok
