/*
 * Runs a built program over a line, writing captures into the caller's slots. MatchLine chooses
 * between one attempt at position 0 and a search, and both go through TopAt, which rejects
 * quickly, offers the position to the optional reader and then runs the engine that EngineOf
 * picks. The linear engine writes without undo; the change-log and backtracking engines record
 * each slot's old text and restore it when a branch fails. All steps of an attempt share one Run,
 * whose spent budget or unsure flag turns even a found end into a decline.
 */
#include "src/grok/match/engine.h"

#include <algorithm>
#include <utility>

#include "src/grok/match/parsers.h"

namespace quorvane::grok::match {

namespace {

// This thread's free change buffers.
std::vector<std::unique_ptr<ChangeBuffer>>& FreeBuffers() {
  // Takes pop from and puts push to the calling thread's list, which is why neither needs a lock.
  thread_local std::vector<std::unique_ptr<ChangeBuffer>> free;
  return free;
}

// The state of one attempt: the slots, the line, the budget and, for the
// change-log and backtracking engines, the log.
struct Run {
  std::span<std::string_view> out;
  std::string_view line;
  Budget* budget;
  AttemptReader first;
  // Null except while TopAt runs the change-log or backtracking engine. A logged write, Mark and
  // Rollback all dereference it, so the linear engine must pass false for `logged`.
  std::vector<Change>* log = nullptr;
  // A parser read or refused where its pattern might not have: skipping an
  // optional step or trying the next alternative could then accept other
  // captures than the pattern's, so the attempt declines.
  bool unsure = false;

  bool Charge(int64_t units) { return budget->Charge(units); }

  // A negative index means the text is not captured. The old text is logged before the slot is
  // overwritten, since Rollback has no other source for it.
  void Write(int64_t idx, std::string_view text, bool logged) {
    if (idx < 0) return;
    std::string_view& slot = out[static_cast<size_t>(idx)];
    if (logged) log->push_back(Change{idx, slot});
    slot = text;
  }

  void WriteSpan(int64_t idx, size_t from, size_t to, bool logged) {
    if (idx >= 0) Write(idx, line.substr(from, to - from), logged);
  }

  size_t Mark() const { return log->size(); }

  // Undoes the newest write first, so a slot written twice gets its oldest text back: "a"
  // overwritten by "b" and then "c" logs "a", "b"; popping restores "b", then "a".
  void Rollback(size_t mark) {
    while (log->size() > mark) {
      const Change& c = log->back();
      out[static_cast<size_t>(c.idx)] = c.prev;
      log->pop_back();
    }
  }

  // Runs a parser and charges for the bytes it read: none when it refused
  // or the budget ran out.
  std::optional<Token> Parse(const Parser& p, size_t pos) {
    std::optional<Token> tok = Consume(p, line, pos);
    // A token of 31 bytes costs 1 unit, one of 32 costs 2 and one of 70 costs 3; an empty token or
    // a refusal costs 1, so no parser run is free.
    const int64_t units =
        tok.has_value() && tok->end > pos
            ? static_cast<int64_t>(tok->end - pos) / 32 + 1
            : 1;
    if (!Charge(units)) return std::nullopt;
    // A refusal is doubtful unless RefusalExact holds; a reading is doubtful only when both tests
    // say so. Rollback does not reset the flag, so a doubtful read on an abandoned branch still
    // makes TopAt decline.
    if (!tok.has_value() ? !RefusalExact(p, line, pos)
                         : MayBeUnsure(p) && ReadingUnsure(p, line, pos)) {
      unsure = true;
    }
    return tok;
  }
};

// The alternatives worth trying at `pos`: the one whose prefix the line
// continues with when the step has prefixes, else all of them.
std::span<const std::shared_ptr<Matcher>> Selection(const Step& s,
                                                    std::string_view line,
                                                    size_t pos) {
  if (s.alt_prefixes.empty()) return s.alternatives;
  // Prefix i belongs to alternative i, so the two vectors must stay in step. The first prefix
  // found decides alone: with "a" before "ab", the line "abc" tries only the first alternative.
  for (size_t i = 0; i < s.alt_prefixes.size(); ++i) {
    if (LiteralAt(line, pos, s.alt_prefixes[i])) {
      return std::span<const std::shared_ptr<Matcher>>(&s.alternatives[i], 1);
    }
  }
  return {};
}

bool ShouldSkip(const Step& s, std::string_view line, size_t pos) {
  return SkipOptionalParser(*s.parser, line, pos, s.opt_prefix,
                            s.opt_prefix_skips);
}

// After a literal, group or alternation that did not match: whether the
// linear engine may go on without the step.
bool LinearSkips(const Step& s, std::string_view line, size_t pos) {
  if (!s.optional) return false;
  // A deterministic optional step whose prefix is on the line counts as present, so its failure
  // fails the matcher. With prefix "[", a line that has "[" here may not go on without the step;
  // one that lacks it may.
  return !(s.deterministic_optional && !s.opt_prefix_skips &&
           !s.opt_prefix.empty() && LiteralAt(line, pos, s.opt_prefix));
}

// One forward pass that never returns to an earlier choice. Writes are not logged, so whatever a
// failed group or alternative wrote stays in its slots; a program that needs those undone must
// carry `change_log` or `backtracking`, so that EngineOf picks another engine.
std::optional<size_t> LinearFrom(Run& r, const Matcher& m, size_t pos) {
  if (QuickReject(m, r.line, pos)) return std::nullopt;
  for (const Step& s : m.steps) {
    if (!r.Charge(1)) return std::nullopt;
    if (!s.literal.empty()) {
      if (LiteralAt(r.line, pos, s.literal)) {
        r.WriteSpan(s.capture, pos, pos + s.literal.size(), false);
        pos += s.literal.size();
      } else if (!LinearSkips(s, r.line, pos)) {
        return std::nullopt;
      }
    } else if (s.parser != nullptr) {
      // A deterministic optional is decided before its parser runs; once it is not skipped, a
      // refusal below ends the matcher. Any other optional parser is simply tried and passed over
      // when it refuses.
      if (s.optional && s.deterministic_optional &&
          ShouldSkip(s, r.line, pos)) {
        continue;
      }
      std::optional<Token> tok = r.Parse(*s.parser, pos);
      // Parse returns nothing both for a refusal and for a spent budget. This check keeps an
      // optional step from being passed over just because the work ran out.
      if (r.budget->exceeded) return std::nullopt;
      if (tok.has_value()) {
        r.Write(s.parser->dst, tok->text, false);
        pos = tok->end;
      } else if (!s.optional || s.deterministic_optional) {
        return std::nullopt;
      }
    } else if (s.group != nullptr) {
      if (std::optional<size_t> end = LinearFrom(r, *s.group, pos)) {
        r.WriteSpan(s.capture, pos, *end, false);
        pos = *end;
      } else if (r.budget->exceeded || !LinearSkips(s, r.line, pos)) {
        return std::nullopt;
      }
    } else if (!s.alternatives.empty()) {
      bool matched = false;
      for (const auto& alt : Selection(s, r.line, pos)) {
        if (!r.Charge(2)) return std::nullopt;
        // The first alternative that matches is final; a later step that fails does not bring back
        // the others.
        if (std::optional<size_t> end = LinearFrom(r, *alt, pos)) {
          r.WriteSpan(s.capture, pos, *end, false);
          pos = *end;
          matched = true;
          break;
        }
      }
      if (!matched && (r.budget->exceeded || !LinearSkips(s, r.line, pos))) {
        return std::nullopt;
      }
    }
  }
  return pos;
}

std::optional<size_t> BacktrackingFrom(Run& r, const Matcher& m, size_t pos);

// A nested matcher inside the change-log engine.
std::optional<size_t> ChangeLogFrom(Run& r, const Matcher& m, size_t pos);

// Each nested matcher picks its engine by its own flag. Backtracking inside it ends with its first
// complete match: a failure in the outer steps does not ask it for another end.
std::optional<size_t> NestedFrom(Run& r, const Matcher& m, size_t pos) {
  return m.backtracking ? BacktrackingFrom(r, m, pos)
                        : ChangeLogFrom(r, m, pos);
}

// Works like the linear pass, but logs its writes and passes over any failed optional step without
// a prefix test. A failing call does not undo its own writes; the caller that took a mark before
// it does.
std::optional<size_t> ChangeLogFrom(Run& r, const Matcher& m, size_t pos) {
  if (QuickReject(m, r.line, pos)) return std::nullopt;
  for (const Step& s : m.steps) {
    if (!r.Charge(1)) return std::nullopt;
    if (!s.literal.empty()) {
      if (LiteralAt(r.line, pos, s.literal)) {
        r.WriteSpan(s.capture, pos, pos + s.literal.size(), true);
        pos += s.literal.size();
      } else if (!s.optional) {
        return std::nullopt;
      }
    } else if (s.parser != nullptr) {
      std::optional<Token> tok = r.Parse(*s.parser, pos);
      if (r.budget->exceeded) return std::nullopt;
      if (tok.has_value()) {
        r.Write(s.parser->dst, tok->text, true);
        pos = tok->end;
      } else if (!s.optional) {
        return std::nullopt;
      }
    } else if (s.group != nullptr) {
      const size_t mark = r.Mark();
      if (std::optional<size_t> end = NestedFrom(r, *s.group, pos)) {
        r.WriteSpan(s.capture, pos, *end, true);
        pos = *end;
      } else {
        // The mark predates the group, so only the group's writes are undone. `writes` saves the
        // call for groups that capture nothing, and must be true for any that do, or stale
        // captures survive.
        if (s.group->writes) r.Rollback(mark);
        if (r.budget->exceeded || !s.optional) return std::nullopt;
      }
    } else if (!s.alternatives.empty()) {
      const size_t mark = r.Mark();
      bool matched = false;
      for (const auto& alt : Selection(s, r.line, pos)) {
        if (!r.Charge(2)) return std::nullopt;
        if (std::optional<size_t> end = NestedFrom(r, *alt, pos)) {
          r.WriteSpan(s.capture, pos, *end, true);
          pos = *end;
          matched = true;
          break;
        }
        if (alt->writes) r.Rollback(mark);
      }
      if (!matched && (r.budget->exceeded || !s.optional)) {
        return std::nullopt;
      }
    }
  }
  return pos;
}

// The nested-matcher dispatcher of the backtracking engine, which always
// has a log.
std::optional<size_t> AnyFrom(Run& r, const Matcher& m, size_t pos) {
  if (!r.Charge(1)) return std::nullopt;
  // BacktrackingFrom makes no quick rejection of its own, so nested matchers get it here;
  // ChangeLogFrom repeats the test with the same answer.
  if (QuickReject(m, r.line, pos)) return std::nullopt;
  return NestedFrom(r, m, pos);
}

std::optional<size_t> StepsFrom(Run& r, const Steps& steps, size_t i,
                                size_t pos);

// One step, once; optionality is the caller's.
std::optional<size_t> SingleStep(Run& r, const Step& s, size_t pos) {
  if (!r.Charge(1)) return std::nullopt;
  if (!s.literal.empty()) {
    if (!LiteralAt(r.line, pos, s.literal)) return std::nullopt;
    r.WriteSpan(s.capture, pos, pos + s.literal.size(), true);
    return pos + s.literal.size();
  }
  if (s.parser != nullptr) {
    std::optional<Token> tok = r.Parse(*s.parser, pos);
    if (!tok.has_value()) return std::nullopt;
    r.Write(s.parser->dst, tok->text, true);
    return tok->end;
  }
  const size_t mark = r.Mark();
  if (s.group != nullptr) {
    std::optional<size_t> end = AnyFrom(r, *s.group, pos);
    if (end.has_value()) {
      r.WriteSpan(s.capture, pos, *end, true);
    } else if (s.group->writes) {
      r.Rollback(mark);
    }
    return end;
  }
  // A step with no literal, parser, group or alternatives matches the empty text.
  if (s.alternatives.empty()) return pos;
  for (const auto& alt : Selection(s, r.line, pos)) {
    if (!r.Charge(2)) return std::nullopt;
    if (std::optional<size_t> end = AnyFrom(r, *alt, pos)) {
      r.WriteSpan(s.capture, pos, *end, true);
      return end;
    }
    if (alt->writes) r.Rollback(mark);
  }
  return std::nullopt;
}

// An optional step: first taken, then skipped.
std::optional<size_t> OptionalStep(Run& r, const Steps& steps, size_t i,
                                   size_t pos) {
  const size_t mark = r.Mark();
  if (!r.Charge(2)) {
    r.Rollback(mark);
    return std::nullopt;
  }
  if (std::optional<size_t> end = SingleStep(r, steps[i], pos)) {
    if (std::optional<size_t> done = StepsFrom(r, steps, i + 1, *end)) {
      return done;
    }
  }
  // Removes the writes of the step taken, so the branch without it starts from the slots as they
  // were on entry.
  r.Rollback(mark);
  return StepsFrom(r, steps, i + 1, pos);
}

// A parser step whose token ends where its next literal begins, tried from
// the last occurrence of that literal to the first.
std::optional<size_t> BacktrackingParserStep(Run& r, const Steps& steps,
                                             size_t i, size_t pos) {
  const Step& s = steps[i];
  const Parser& p = *s.parser;
  const size_t mark = r.Mark();
  // The window shrinks to each occurrence found. On "a b c" with next literal " ", the first round
  // offers "a b", the second offers "a", and the third finds no literal in "a".
  size_t window = r.line.size() - pos;
  while (true) {
    // A window of 80 bytes costs 80 / 8 + 9 = 19 units. Each round costs at least 9, so the budget
    // also bounds the loop.
    if (!r.Charge(static_cast<int64_t>(window) / 8 + 1 + 8)) {
      return std::nullopt;
    }
    const size_t k =
        LastLiteralIndex(r.line.substr(pos, window), p.next_literal);
    if (k == std::string_view::npos) {
      // Skipping comes last, after every occurrence tried has failed and its write has been rolled
      // back.
      if (s.optional) return StepsFrom(r, steps, i + 1, pos);
      return std::nullopt;
    }
    const std::string_view segment = r.line.substr(pos, k);
    if (BacktrackingSegmentOK(p, segment)) {
      r.Write(p.dst, segment, true);
      // Continues at the literal, not after it: the following steps consume it themselves.
      if (std::optional<size_t> done = StepsFrom(r, steps, i + 1, pos + k)) {
        return done;
      }
      r.Rollback(mark);
    }
    window = k;
  }
}

// Matches steps i onward by recursion, so a step's choice stands only if the rest of this matcher
// succeeds too. A failed call leaves slots and log as it found them, provided `writes` is set
// wherever a step or nested matcher captures. Depth grows with the number of steps, not with the
// line's length.
std::optional<size_t> StepsFrom(Run& r, const Steps& steps, size_t i,
                                size_t pos) {
  if (!r.Charge(1)) return std::nullopt;
  if (i == steps.size()) return pos;
  const Step& s = steps[i];
  // Gives up a branch before it writes when too few bytes remain. `pos` must not lie past the
  // line's end, or the unsigned subtraction wraps.
  if (static_cast<int64_t>(r.line.size() - pos) < s.tail_min_width) {
    return std::nullopt;
  }
  // Tested before `optional` because BacktrackingParserStep handles the skip itself.
  if (s.parser_backtracking) return BacktrackingParserStep(r, steps, i, pos);
  if (s.optional) return OptionalStep(r, steps, i, pos);
  const size_t mark = r.Mark();
  if (std::optional<size_t> end = SingleStep(r, s, pos)) {
    if (std::optional<size_t> done = StepsFrom(r, steps, i + 1, *end)) {
      return done;
    }
    if (s.writes) r.Rollback(mark);
  }
  return std::nullopt;
}

std::optional<size_t> BacktrackingFrom(Run& r, const Matcher& m, size_t pos) {
  return StepsFrom(r, m.steps, 0, pos);
}

// Only kRejectedExactly, which TopAt returns for a quick rejection alone, lets Search move on.
enum class Attempt : uint8_t { kAccepted, kRejectedExactly, kDeclined };

// One top-level attempt at `pos`.
Attempt TopAt(const Program& program, Run& r, size_t pos) {
  if (!r.Charge(2)) return Attempt::kDeclined;
  const Matcher& top = program.top;
  // A pattern that begins with "^" is attempted at the start only, so its
  // quick rejection needs no required literals: the attempt decides.
  if (QuickReject(top, r.line, pos)) return Attempt::kRejectedExactly;
  // An acceptance returns at once, past the `anchored_end` test below, so the reader itself must
  // honour an end anchor. It sees only the text from `pos`, not the byte before it.
  if (r.first.read != nullptr &&
      r.first.read(r.first.ctx, r.out, r.line.substr(pos))) {
    return Attempt::kAccepted;
  }
  std::optional<size_t> end;
  switch (EngineOf(program)) {
    case Engine::kAnchored:
      end = RunAnchored(*program.anchored, r.out, r.line, pos);
      break;
    case Engine::kLinear:
      end = LinearFrom(r, top, pos);
      break;
    case Engine::kChangeLog:
    case Engine::kBacktracking: {
      // This is room, not a limit, since the log can still grow. With 4 slots a `change_cap` of 40
      // asks for 40 entries; a negative one counts as 0 and leaves 4, which TakeChangeBuffer
      // raises to 16.
      std::unique_ptr<ChangeBuffer> buffer = TakeChangeBuffer(std::max(
          r.out.size(), static_cast<size_t>(std::max<int64_t>(top.change_cap,
                                                              0))));
      r.log = &buffer->changes;
      end = top.backtracking ? BacktrackingFrom(r, top, pos)
                             : ChangeLogFrom(r, top, pos);
      // The buffer goes back to the pool while the Run lives on, so the pointer must not outlast
      // this attempt.
      r.log = nullptr;
      PutChangeBuffer(std::move(buffer));
      break;
    }
  }
  if (!end.has_value() || r.budget->exceeded || r.unsure) {
    return Attempt::kDeclined;
  }
  // The end is checked only after the engine has finished; an end short of the line declines
  // without asking for a longer match.
  if (program.anchored_end && *end != r.line.size()) return Attempt::kDeclined;
  return Attempt::kAccepted;
}

void Clear(std::span<std::string_view> out) {
  std::fill(out.begin(), out.end(), std::string_view());
}

// The next start position from `pos`: the next occurrence of an exact first
// literal, or `pos` itself; the line's size + 1 for none.
size_t NextSearchPos(const Matcher& top, std::string_view line, size_t pos) {
  // The line's size is itself a valid start, for an empty match at the end, so "none" has to be
  // size + 1.
  if (pos > line.size()) return line.size() + 1;
  if (top.ir.first_exact && !top.ir.first_literal.empty()) {
    const size_t at = line.find(top.ir.first_literal, pos);
    return at == std::string_view::npos ? line.size() + 1 : at;
  }
  return pos;
}

bool Search(const Program& program, Run& r) {
  const size_t n = r.line.size();
  size_t pos = 0;
  while (true) {
    const size_t c = NextSearchPos(program.top, r.line, pos);
    if (c > n) {
      // Pays for the bytes scanned in vain: 200 bytes cost 200 / 64 + 1 = 4 units. The result is
      // ignored because the answer is false either way.
      r.Charge(pos < n ? static_cast<int64_t>(n - pos) / 64 + 1 : 1);
      return false;
    }
    if (!r.Charge(c > pos ? static_cast<int64_t>(c - pos) / 64 + 1 + 4 : 5)) {
      return false;
    }
    // Slots that the attempt leaves unwritten must read as empty.
    Clear(r.out);
    switch (TopAt(program, r, c)) {
      case Attempt::kAccepted:
        return true;
      case Attempt::kDeclined:
        return false;
      case Attempt::kRejectedExactly:
        break;
    }
    // Later starts have even fewer bytes left, so none of them could reach the minimum width.
    if (static_cast<int64_t>(n - c) < program.top.ir.min_width) return false;
    pos = c + 1;
  }
}

// True when there are no steps, or when the first is a required parser step of one of the three
// kinds below. The literal is tested before the parser, in the order the engines look at a step.
bool PrefersStartOnly(const Matcher& top) {
  if (top.steps.empty()) return true;
  const Step& first = top.steps.front();
  if (first.optional || !first.literal.empty() || first.parser == nullptr) {
    return false;
  }
  const Kind k = first.parser->kind;
  return k == Kind::kData || k == Kind::kGreedy || k == Kind::kSpaceStar;
}

}  // namespace

std::unique_ptr<ChangeBuffer> TakeChangeBuffer(size_t n) {
  n = std::max(n, kChangeLogRoom);
  auto& free = FreeBuffers();
  std::unique_ptr<ChangeBuffer> buffer;
  if (free.empty()) {
    buffer = std::make_unique<ChangeBuffer>();
    buffer->changes.reserve(kChangeLogRoom);
  } else {
    buffer = std::move(free.back());
    free.pop_back();
  }
  // Pooled logs come back empty, so nothing is lost by dropping the old vector, which frees its
  // storage before the larger one is reserved.
  if (buffer->changes.capacity() < n) {
    buffer->changes = std::vector<Change>();
    buffer->changes.reserve(n);
  } else {
    buffer->changes.clear();
  }
  return buffer;
}

void PutChangeBuffer(std::unique_ptr<ChangeBuffer> buffer) {
  if (buffer == nullptr) return;
  // Tests capacity, not size, because clear() keeps the storage: one long log would otherwise hold
  // its memory for as long as the thread pools it. A capacity of 256 is kept, 257 is not.
  if (buffer->changes.capacity() > kChangeLogKeep) {
    buffer->changes = std::vector<Change>();
    buffer->changes.reserve(kChangeLogRoom);
  } else {
    buffer->changes.clear();
  }
  FreeBuffers().push_back(std::move(buffer));
}

// The order is the priority: an anchored form wins whatever flags the top matcher has, and a
// matcher with both flags set backtracks.
Engine EngineOf(const Program& program) {
  if (program.anchored.has_value()) return Engine::kAnchored;
  if (program.top.backtracking) return Engine::kBacktracking;
  if (program.top.change_log) return Engine::kChangeLog;
  return Engine::kLinear;
}

bool QuickReject(const Matcher& m, std::string_view line, size_t pos) {
  // Must come first: the subtraction below would wrap for a position past the end.
  if (pos > line.size()) return true;
  if (static_cast<int64_t>(line.size() - pos) < m.ir.min_width) return true;
  // Position 0 has no byte before it to test. In "xMay" a month is rejected at 1 because "x" is a
  // word byte.
  if (pos > 0 && !m.steps.empty()) {
    const Step& first = m.steps.front();
    // A month name starts at a word boundary; a wrapped one starts with its
    // prefix, which may follow anything.
    if (!first.optional && first.literal.empty() && first.parser != nullptr &&
        first.parser->kind == Kind::kMonth &&
        first.parser->wrap_prefix.empty() &&
        IsWordByte(static_cast<unsigned char>(line[pos - 1]))) {
      return true;
    }
  }
  return m.ir.first_exact && !m.ir.first_literal.empty() &&
         !LiteralAt(line, pos, m.ir.first_literal);
}

bool BacktrackingSegmentOK(const Parser& p, std::string_view segment) {
  // A wrapped parser's token lies between its wrap texts, not up to the
  // next literal.
  if (p.inner != nullptr || !p.wrap_prefix.empty() || !p.wrap_suffix.empty()) {
    return false;
  }
  switch (p.kind) {
    case Kind::kNotSpace:
      if (segment.empty()) return false;
      for (char c : segment) {
        if (IsSpaceByte(static_cast<unsigned char>(c))) return false;
      }
      return true;
    case Kind::kGreedy:
      return DotRunSegmentOK(p, segment);
    // A kind without a case here has every segment refused, so a new kind of backtracking parser
    // step needs its own case.
    default:
      return false;
  }
}

bool MatchLine(const Program& program, std::span<std::string_view> out,
               std::string_view line, Budget* budget, AttemptReader first) {
  Run r{out, line, budget, first};
  if (program.anchored_start || PrefersStartOnly(program.top)) {
    return TopAt(program, r, 0) == Attempt::kAccepted;
  }
  // Such a program gets a single attempt at position 0 in place of the search, so a match that
  // begins later is declined, not found.
  if (program.risky_search) {
    Clear(out);
    return TopAt(program, r, 0) == Attempt::kAccepted;
  }
  return Search(program, r);
}

}  // namespace quorvane::grok::match
