#pragma once

// A backtracking submatch finder for the common shapes of grok expressions.
//
// The regular-expression library finds whether and where an expression
// matches with a fast automaton, but the group positions of a large grok
// expression (an address alternative of hundreds of states, a dozen
// captures) cost it tens of nanoseconds per byte. Log lines mostly match on
// the first path a backtracker tries, so this finder reads the groups of a
// match whose bounds the library has already found, in a few steps per
// byte.
//
// It gives the groups of the leftmost-first match exactly as the library
// would: priorities of alternatives and of greedy and lazy repetitions are
// the same, and the caller checks that it ends where the library's match
// ends. It is only built for expressions whose every part it reads exactly
// (no Unicode classes, no case folding beyond ASCII, no \C, no repetition of
// something that can match the empty text), and a run that takes more
// steps than its budget gives up, so the caller falls back to the library.
//
// Thread-safety: a finder is immutable; runs keep their state on the
// calling thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "src/grok/regexp_syntax.h"

namespace quorvane::grok {

class Backtracker {
 public:
  // The finder for a simplified tree with `groups` capturing groups, of
  // which groups 1 .. report_groups-1 are recorded; null when the tree has
  // a part the finder does not read exactly, or is too large.
  static std::unique_ptr<const Backtracker> Build(const RegexpTree& tree,
                                                  int report_groups);
  ~Backtracker();

  enum class Outcome { kMatch, kNoMatch, kGaveUp };

  // Looks for the highest-priority match that starts at `start` of `text`
  // (valid UTF-8). On kMatch `pos` (2 entries per reported group) holds the
  // positions of groups 1 .. report_groups-1 (-1 for a group that took no
  // part) and *end the end of the match; pos[0] and pos[1] are left to the
  // caller. kNoMatch means no match starts there; kGaveUp that the search
  // took too long to tell.
  Outcome Run(std::string_view text, size_t start, int* pos, size_t* end) const;

  size_t program_size() const;

  // Opaque program types, public only so the compiler in the .cc can name
  // them.
  struct Inst;
  struct CharSet;
  struct ByteSet;

 private:
  Backtracker();
  // kMemo: remembers tried states in `visited`.
  template <bool kMemo>
  Outcome RunOnce(std::string_view text, size_t start, int* pos, size_t* end,
                  uint64_t* visited, size_t budget) const;
  // Fills each branch's sets of possible next bytes (see ByteSet).
  void ComputeFirstBytes();

  std::vector<Inst> prog_;
  std::vector<CharSet> sets_;
  // The distinct next-byte sets that branches point to; entry 0 takes
  // every byte.
  std::vector<ByteSet> first_;
  std::string literals_;
  uint32_t start_ = 0;
  int slots_ = 0;
};

}  // namespace quorvane::grok
