/*
 * Turns a compiled list of grok steps into a Program, and runs the simplest kind of program in one
 * pass over a line. Compact first folds neighbouring steps into wrapped parsers, then Configure
 * works from the innermost lists outwards, recording on each step what it and its successors must
 * begin with and how wide they are. FillMatcher rolls those facts up per list, so it has to run
 * after Configure on the same steps. BuildProgram drives that sequence and declines patterns with
 * no parser, too much risk, or token ends that a regular expression could place elsewhere.
 * Programs without groups, alternatives or backtracking also get a flat op list, which MatchStart
 * runs from the start of the line through RunAnchored.
 */
#include "src/grok/match/matcher.h"

#include <utility>

#include "src/grok/match/parsers.h"

namespace quorvane::grok::match {

namespace {

bool IsSpaceKind(Kind k) {
  return k == Kind::kSpace1 || k == Kind::kSpacePlus || k == Kind::kSpaceStar;
}

// Gives a lower bound on the bytes a token takes. A wrapped parser adds both wrappers to its inner
// parser's bound, so an integer between "[" and "]" needs 1 + 1 + 1 = 3. Too low a bound merely
// rejects fewer lines early, which is why unlisted kinds may return 0; too high a bound would
// refuse lines that match.
int64_t ParserMinWidth(const Parser& p) {
  if (p.inner != nullptr) {
    return static_cast<int64_t>(p.wrap_prefix.size() + p.wrap_suffix.size()) +
           ParserMinWidth(*p.inner);
  }
  switch (p.kind) {
    case Kind::kWord: case Kind::kNotSpace: case Kind::kHost:
    case Kind::kNumber: case Kind::kInt: case Kind::kPosInt:
    case Kind::kNonNegInt: case Kind::kClass:
      return p.allow_empty ? 0 : 1;
    case Kind::kMonth: case Kind::kYear: case Kind::kQuoted:
    case Kind::kLogLevel:
      return 2;
    case Kind::kDay:
      return 3;
    case Kind::kTime:
      return 4;
    case Kind::kMonthNum: case Kind::kMonthDay: case Kind::kHour:
    case Kind::kMinute: case Kind::kSecond: case Kind::kSpace1:
    case Kind::kSpacePlus:
      return 1;
    case Kind::kData: case Kind::kGreedy: case Kind::kSpaceStar:
      return p.single_char ? 1 : 0;
    case Kind::kIso8601:
      return 13;
    case Kind::kHttpDate:
      return 20;
    default:
      return 0;
  }
}

// The boundary literal every match of the sequence begins (ends) with.
std::pair<std::string, bool> BoundaryLiteral(const std::vector<Summary>& list,
                                             bool front) {
  std::optional<std::string> candidate;
  const size_t n = list.size();
  for (size_t k = 0; k < n; ++k) {
    const Summary& s = list[front ? k : n - 1 - k];
    const std::string& lit = front ? s.first_literal : s.last_literal;
    const bool exact = front ? s.first_exact : s.last_exact;
    if (exact && !lit.empty()) {
      if (!candidate.has_value()) {
        candidate = lit;
      } else if (*candidate != lit) {
        return {"", false};
      }
    } else {
      // A step with no known literal could begin with anything, so nothing certain can be said
      // about the whole sequence.
      return {"", false};
    }
    // A nullable step may be absent, so the scan goes on and the next step has to show the same
    // literal. An optional "a" before a mandatory "a" yields "a"; before a mandatory "b" it yields
    // nothing. The first step that can't be empty settles the answer, and a sequence of nullable
    // steps alone has none.
    if (!s.nullable) return {*candidate, true};
  }
  return {"", false};
}

// Widths add up, and the sequence is nullable only if each member is. An empty list returns the
// default Summary, which Configure relies on as the "nothing follows" value for the last step.
Summary Combine(const std::vector<Summary>& list) {
  Summary out;
  if (list.empty()) return out;
  for (const Summary& s : list) {
    out.min_width += s.min_width;
    out.nullable = out.nullable && s.nullable;
  }
  std::tie(out.first_literal, out.first_exact) = BoundaryLiteral(list, true);
  std::tie(out.last_literal, out.last_exact) = BoundaryLiteral(list, false);
  return out;
}

Summary StepSummary(const Step& step);

Summary StepsSummary(const Steps& steps) {
  std::vector<Summary> list;
  list.reserve(steps.size());
  for (const Step& s : steps) list.push_back(StepSummary(s));
  return Combine(list);
}

// Reads each alternative's ir, so FillMatcher must already have run on them. The width is that of
// the narrowest alternative and one nullable alternative makes the whole nullable. A boundary
// literal survives only if all agree on it exactly: GET and POST give width 3 and no first
// literal.
Summary AlternativesSummary(const std::vector<std::shared_ptr<Matcher>>& alts) {
  Summary out;
  if (alts.empty()) return out;
  out.min_width = alts[0]->ir.min_width;
  out.nullable = false;
  for (const auto& a : alts) {
    out.min_width = std::min(out.min_width, a->ir.min_width);
    out.nullable = out.nullable || a->ir.nullable;
  }
  auto agree = [&](bool first) -> std::pair<std::string, bool> {
    const Summary& s0 = alts[0]->ir;
    const std::string& lit0 = first ? s0.first_literal : s0.last_literal;
    for (const auto& a : alts) {
      const bool exact = first ? a->ir.first_exact : a->ir.last_exact;
      const std::string& lit = first ? a->ir.first_literal : a->ir.last_literal;
      if (!exact || lit != lit0) return {"", false};
    }
    return {lit0, true};
  };
  std::tie(out.first_literal, out.first_exact) = agree(true);
  std::tie(out.last_literal, out.last_exact) = agree(false);
  return out;
}

Summary StepSummary(const Step& step) {
  Summary s;
  if (!step.literal.empty()) {
    s.min_width = static_cast<int64_t>(step.literal.size());
    s.nullable = false;
    // The exact flags keep Summary's defaults here, so changing those defaults changes the summary
    // of literal steps.
    s.first_literal = s.last_literal = step.literal;
  } else if (step.parser != nullptr) {
    const Parser& p = *step.parser;
    s.min_width = ParserMinWidth(p);
    s.nullable = p.allow_empty;
    s.first_literal = p.wrap_prefix;
    s.first_exact = !p.wrap_prefix.empty();
    s.last_literal = p.wrap_suffix;
    s.last_exact = !p.wrap_suffix.empty();
  } else if (step.group != nullptr) {
    s = step.group->ir;
  } else if (!step.alternatives.empty()) {
    s = AlternativesSummary(step.alternatives);
  }
  // Only width and nullability change for an optional step. Its literals stay, because
  // BoundaryLiteral compares them with what follows and IsDeterministicOptional needs them to
  // recognise the step.
  if (step.optional) {
    s.min_width = 0;
    s.nullable = true;
  }
  return s;
}

// Tells whether the line at the current position is enough to decide between taking and skipping
// an optional step, so that no second try is needed. It reads next_ir and the parser's lookahead
// fields, which Configure must have filled first.
bool IsDeterministicOptional(const Steps& steps, size_t i) {
  const Step& s = steps[i];
  if (!s.optional || !s.alternatives.empty()) return false;
  // An unwrapped parser has no literal of its own to look for, so the decision rests on the
  // literal after it, or on the one special case of an unstored year directly before a time, which
  // SkipOptionalParser resolves by trying to read the time.
  if (s.parser != nullptr && s.parser->wrap_prefix.empty()) {
    const Parser& p = *s.parser;
    return (!p.next_literal.empty() && !p.allow_empty) ||
           (p.dst < 0 && p.kind == Kind::kYear && p.has_next_parser &&
            p.next_parser == Kind::kTime);
  }
  if (s.group != nullptr && s.group->backtracking) return false;
  std::string first;
  if (!s.literal.empty()) {
    first = s.literal;
  } else if (s.group != nullptr && s.group->ir.first_exact) {
    first = s.group->ir.first_literal;
  } else if (s.parser != nullptr) {
    first = s.parser->wrap_prefix;
  }
  const std::string next = s.next_ir.first_exact ? s.next_ir.first_literal : "";
  if (first.empty() || next.empty()) return false;
  // If either literal begins the other, seeing one doesn't rule out the other. "ab" before "a" is
  // ambiguous, while "-" before "[" can be decided from the line.
  const bool prefix = first.compare(0, next.size(), next) == 0 ||
                      next.compare(0, first.size(), first) == 0;
  return !prefix;
}

bool PlainLiteral(const Step& s) {
  return !s.literal.empty() && !s.optional && s.capture < 0 &&
         s.parser == nullptr && s.group == nullptr && s.alternatives.empty();
}

// An optional parser needs no way back when everything after it is mandatory, unstored greedy
// parsers with no literal to find, or when it is the last step. What it takes then can't deprive a
// later literal or stored token.
bool OptionalCanCommitLinearly(const Steps& steps, size_t i) {
  const Step& s = steps[i];
  if (!s.optional || s.parser == nullptr || s.capture >= 0 ||
      s.group != nullptr || !s.alternatives.empty()) {
    return false;
  }
  for (size_t k = i + 1; k < steps.size(); ++k) {
    const Step& t = steps[k];
    if (t.optional || !t.literal.empty() || t.group != nullptr ||
        !t.alternatives.empty() || t.capture >= 0 || t.parser == nullptr ||
        t.parser->dst >= 0 || t.parser->kind != Kind::kGreedy ||
        !t.parser->next_literal.empty()) {
      return false;
    }
  }
  return true;
}

// Holds when the list ends with exactly one plain literal after the parser, the same one the
// parser looks for. Nothing behind that literal can then ask for a different split.
bool BacktrackingParserCanCommitLinearly(const Steps& steps, size_t i) {
  const Step& s = steps[i];
  if (s.optional || s.parser == nullptr || s.parser->next_literal.empty() ||
      steps.size() != i + 2) {
    return false;
  }
  const Step& last = steps[i + 1];
  return PlainLiteral(last) && last.literal == s.parser->next_literal;
}

bool ParserStepNeedsBacktracking(const Steps& steps, size_t i) {
  const Step& s = steps[i];
  if (s.parser == nullptr || s.parser->next_literal.empty()) return false;
  const Parser& p = *s.parser;
  // These tokens can run across the very literal that should end them. With NOTSPACE, "x",
  // NOTSPACE on "axbxc", the first token could end at either "x", and what follows has to decide.
  // Indexing next_literal is valid because the empty case returned above.
  const bool risky =
      p.kind == Kind::kGreedy ||
      (p.kind == Kind::kNotSpace && !p.has_next_parser &&
       !IsSpaceByte(static_cast<unsigned char>(p.next_literal[0])));
  if (!risky) return false;
  if (s.optional && s.deterministic_optional && !p.wrap_suffix.empty()) {
    return false;
  }
  return !BacktrackingParserCanCommitLinearly(steps, i);
}

// Upper bound on the slot writes one route through the step can make. Group steps add up, but only
// one alternative is on a route, so the largest counts: for (?:%{WORD:w} %{INT:x}|%{WORD:a} -)
// that is 2, not 3.
int64_t ChangeCapacity(const Step& s) {
  int64_t n = (s.capture >= 0 ? 1 : 0) +
              (s.parser != nullptr && s.parser->dst >= 0 ? 1 : 0);
  if (s.group != nullptr) {
    for (const Step& t : s.group->steps) n += ChangeCapacity(t);
  }
  int64_t most = 0;
  for (const auto& alt : s.alternatives) {
    int64_t sum = 0;
    for (const Step& t : alt->steps) sum += ChangeCapacity(t);
    most = std::max(most, sum);
  }
  return n + most;
}

// Looks for a parser at any depth. BuildProgram turns down a pattern made of literals alone.
bool HasWork(const Steps& steps) {
  for (const Step& s : steps) {
    if (s.parser != nullptr) return true;
    if (s.group != nullptr && HasWork(s.group->steps)) return true;
    for (const auto& alt : s.alternatives) {
      if (HasWork(alt->steps)) return true;
    }
  }
  return false;
}

// Derives a list's totals from flags on its steps, so Configure must have run on them first.
// Configure calls this for nested lists and BuildProgram does so for the top one.
void FillMatcher(Matcher* m) {
  m->ir = StepsSummary(m->steps);
  m->writes = false;
  m->change_cap = 0;
  for (const Step& s : m->steps) {
    m->writes = m->writes || s.writes;
    m->change_cap += ChangeCapacity(s);
  }
  m->backtracking = NeedsBacktracking(m->steps);
  m->change_log = NeedsChangeLog(m->steps);
  m->budget_steps = BudgetSteps(m->steps);
}

void AddStats(const Steps& steps, Stats* st) {
  for (const Step& s : steps) {
    if (s.parser != nullptr) {
      ++st->parsers;
      if (s.parser->kind == Kind::kGreedy) ++st->greedy_parsers;
      // A greedy parser counts in both totals, so data_parsers is at least greedy_parsers;
      // RiskScore depends on that overlap.
      if (s.parser->kind == Kind::kGreedy || s.parser->kind == Kind::kData) {
        ++st->data_parsers;
      }
    }
    if (s.optional) ++st->optionals;
    if (!s.literal.empty() && s.literal.find('\n') != std::string::npos) {
      ++st->newline_literals;
    }
    if (s.group != nullptr) {
      ++st->groups;
      AddStats(s.group->steps, st);
    }
    st->alternate_matchers += static_cast<int64_t>(s.alternatives.size());
    for (const auto& alt : s.alternatives) AddStats(alt->steps, st);
  }
}

// One exact first literal per alternative, when there are two or more and
// no one literal is empty or begins another: the line then picks the only
// alternative that can match.
std::vector<std::string> AltPrefixes(
    const std::vector<std::shared_ptr<Matcher>>& alts) {
  if (alts.size() < 2) return {};
  std::vector<std::string> out;
  for (const auto& a : alts) {
    if (!a->ir.first_exact || a->ir.first_literal.empty()) return {};
    out.push_back(a->ir.first_literal);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = 0; j < out.size(); ++j) {
      // Both orders of each pair are tried because being a prefix works one way only. "GET" with
      // "GETX" gives up, as do two equal literals; "GET" with "POST" are kept.
      if (i != j && out[j].compare(0, out[i].size(), out[i]) == 0) return {};
    }
  }
  return out;
}

bool HasWritingOptional(const Steps& steps) {
  for (const Step& s : steps) {
    if (s.optional && s.writes) return true;
    if (s.group != nullptr && HasWritingOptional(s.group->steps)) return true;
    for (const auto& alt : s.alternatives) {
      if (HasWritingOptional(alt->steps)) return true;
    }
  }
  return false;
}

// Whether a token of the parser may hold the byte.
bool MayContain(const Parser& p, unsigned char c) {
  const bool digit = c >= '0' && c <= '9';
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (p.kind) {
    case Kind::kWord:
      return IsWordByte(c);
    case Kind::kHost:
    case Kind::kIpOrHost:
      return digit || letter || c == '-' || c == '.';
    case Kind::kNumber:
      return digit || c == '+' || c == '-' || c == '.';
    case Kind::kInt:
      return digit || c == '+' || c == '-';
    case Kind::kPosInt:
    case Kind::kNonNegInt:
    case Kind::kYear:
    case Kind::kMonthNum:
    case Kind::kMonthDay:
    case Kind::kHour:
    case Kind::kMinute:
      return digit;
    case Kind::kSecond:
      return digit || c == '.' || c == ',' || c == ':';
    case Kind::kClass:
      return p.char_class != nullptr && p.char_class->table[c];
    case Kind::kMonth:
    case Kind::kDay:
    case Kind::kLogLevel:
      return letter;
    case Kind::kSpace1:
    case Kind::kSpacePlus:
    case Kind::kSpaceStar:
      return IsSpaceByte(c);
    // Kinds not listed are assumed to hold any byte. ExtentIsForced then can't use the next
    // literal as proof of where the token ends, which leads to a declined pattern rather than a
    // wrong split.
    default:
      return true;
  }
}

// Kinds whose pattern, left to itself, takes the longest token the parser
// reads, so that what follows cannot make the regular expression stop
// earlier once the parser's token leads to a match.
bool PrefersLongest(const Parser& p) {
  switch (p.kind) {
    case Kind::kWord: case Kind::kNotSpace: case Kind::kHost:
    case Kind::kNumber: case Kind::kInt: case Kind::kPosInt:
    case Kind::kNonNegInt: case Kind::kClass: case Kind::kMonth:
    case Kind::kDay: case Kind::kYear: case Kind::kQuoted:
    case Kind::kSpace1: case Kind::kSpacePlus: case Kind::kSpaceStar:
    case Kind::kUriPath: case Kind::kUriPathParam: case Kind::kLogLevel:
    case Kind::kGreedy:
      return true;
    // A kind missing from the list must have its end proven by the next literal or the line end.
    // Add a kind above only if its pattern really takes the longest token.
    default:
      return false;
  }
}

// Whether the token's end is the only one the regular expression can
// choose: the parser prefers the longest token, the literal that follows
// cannot start inside a token, or the line must end with it.
bool ExtentIsForced(const Parser& p, std::string_view next_literal,
                    bool must_end_line) {
  // For a wrapped parser the suffix plays the part of the next literal, and without one the end
  // counts as open. The inner token gets false for the line end, since the suffix stands between
  // it and that end.
  if (p.inner != nullptr) {
    return !p.wrap_suffix.empty() &&
           ExtentIsForced(*p.inner, p.wrap_suffix, false);
  }
  if (p.kind == Kind::kData) {
    return p.single_char || !next_literal.empty() || must_end_line;
  }
  if (p.kind == Kind::kGreedy) return true;
  if (PrefersLongest(p) || must_end_line) return true;
  // The first byte is enough: if the token can't hold it, the token must stop there. A kMonthNum
  // before "/" is settled, but before "1" it isn't, as that digit could belong to either side.
  return !next_literal.empty() &&
         !MayContain(p, static_cast<unsigned char>(next_literal[0]));
}

// Whether every parser's token ends where the regular expression's would,
// at any depth; `line_end` when the list must end the line.
bool ExtentsForced(const Steps& steps, bool line_end) {
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    if (s.parser != nullptr) {
      const bool last = k + 1 == steps.size();
      std::string_view next;
      // An optional neighbour may be absent, so its text proves nothing about where this token
      // ends.
      if (!last && !steps[k + 1].optional) {
        const Step& t = steps[k + 1];
        if (!t.literal.empty()) {
          next = t.literal;
        } else if (t.parser != nullptr) {
          next = t.parser->wrap_prefix;
        }
      }
      if (!ExtentIsForced(*s.parser, next, last && line_end)) return false;
    }
    // Nested lists are checked as if they did not end the line, even when their step is the last.
    // This can decline a pattern that would have been fine, but never accepts one on a wrong
    // assumption.
    if (s.group != nullptr && !ExtentsForced(s.group->steps, false)) {
      return false;
    }
    for (const auto& alt : s.alternatives) {
      if (!ExtentsForced(alt->steps, false)) return false;
    }
  }
  return true;
}

// Flattens the steps into ops that run left to right with no retry. It gives up on anything that
// could need a second choice: backtracking, groups, alternatives, optionals the line can't decide,
// or tokens whose end isn't forced.
std::optional<AnchoredRunner> CompileAnchored(const Steps& steps,
                                              bool anchored_end) {
  if (steps.empty() || NeedsBacktracking(steps)) return std::nullopt;
  AnchoredRunner runner;
  for (size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    if (s.parser != nullptr) {
      const bool last = k + 1 == steps.size();
      // What directly follows: a literal, or a wrapped parser's prefix.
      std::string_view next;
      if (!last && !steps[k + 1].optional) {
        const Step& t = steps[k + 1];
        if (!t.literal.empty()) {
          next = t.literal;
        } else if (t.parser != nullptr) {
          next = t.parser->wrap_prefix;
        }
      }
      if (!ExtentIsForced(*s.parser, next, last && anchored_end)) {
        return std::nullopt;
      }
    }
    if (s.group != nullptr || !s.alternatives.empty() ||
        (s.optional && !s.deterministic_optional) ||
        (s.literal.empty() && s.parser == nullptr)) {
      return std::nullopt;
    }
    AnchoredOp op;
    op.literal = s.literal;
    op.capture = s.capture;
    op.optional = s.optional;
    op.opt_prefix = s.opt_prefix;
    op.opt_skip = s.opt_prefix_skips;
    op.tail_min_width = s.tail_min_width;
    // Only parser ops get an index into runner.parsers; RunAnchored tells the two sorts apart by
    // whether the op's literal is empty.
    if (s.literal.empty()) {
      op.parser_index = static_cast<int64_t>(runner.parsers.size());
      op.parser_dst = s.parser->dst;
      runner.parsers.push_back(s.parser);
    }
    runner.ops.push_back(std::move(op));
  }
  return runner;
}

bool StartsWith(std::string_view text, size_t pos, std::string_view lit) {
  return LiteralAt(text, pos, lit);
}

}  // namespace

// Whether an optional parser is absent at `pos` without running it.
bool SkipOptionalParser(const Parser& p, std::string_view text, size_t pos,
                        std::string_view opt_prefix, bool opt_skip) {
  if (pos > text.size()) return false;
  // With opt_skip set, opt_prefix is the literal that comes after the optional parser. Finding it
  // already at `pos` means there is no token before it.
  if (opt_skip && !opt_prefix.empty() && StartsWith(text, pos, opt_prefix)) {
    return true;
  }
  // An unstored optional year before a time would otherwise take the time's leading digits. If a
  // time can be read at `pos`, the year is absent.
  return p.dst < 0 && p.kind == Kind::kYear && p.has_next_parser &&
         p.next_parser == Kind::kTime && SliceTimeOfDay(text, pos).has_value();
}

Stats CollectStats(const Steps& steps) {
  Stats st;
  AddStats(steps, &st);
  return st;
}

// Estimates how costly a pattern may be to run; ShouldUse refuses 10 and above. Below 4 greedy and
// 8 data parsers the score is 0 whatever else is present. Five greedy parsers alone give 2 * 5 - 6
// = 4, plus 1 for data parsers above 4; needing both backtracking and a change log adds 6, and 11
// is refused.
int64_t RiskScore(const Steps& steps) {
  const Stats st = CollectStats(steps);
  const int64_t k = st.greedy_parsers;
  const int64_t d = st.data_parsers;
  if (k >= 8 && st.parsers >= 12) return 10;
  int64_t score = 0;
  if (k >= 4) {
    score = 2 * k - 6;
  } else if (d < 8) {
    return 0;
  }
  if (d > 4) score += d - 4;
  if (st.parsers > 16) score += 2;
  if (st.optionals > 0) score += 2 * st.optionals;
  if (NeedsBacktracking(steps)) score += 3;
  if (NeedsChangeLog(steps)) score += 3;
  return score;
}

bool ShouldUse(const Steps& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].parser == nullptr) continue;
    // Only the first parser in the list is examined. A pattern that opens with a greedy parser and
    // has no literal to bring it back is refused.
    if (i == 0 && steps[i].parser->kind == Kind::kGreedy &&
        steps[i].parser->next_literal.empty()) {
      return false;
    }
    break;
  }
  if (RiskScore(steps) >= 10) return false;
  const Stats st = CollectStats(steps);
  return !(st.newline_literals > 0 && st.alternate_matchers > 0 &&
           st.parsers > 12);
}

// Counts steps at all depths, with every alternative included although one route takes just one.
// The floor of 1 keeps an empty list from counting as free.
int64_t BudgetSteps(const Steps& steps) {
  int64_t n = 0;
  for (const Step& s : steps) {
    ++n;
    if (s.group != nullptr) n += BudgetSteps(s.group->steps);
    for (const auto& alt : s.alternatives) n += BudgetSteps(alt->steps);
  }
  return std::max<int64_t>(n, 1);
}

// Relies on parser_backtracking and deterministic_optional, so it gives a meaningful answer only
// after Configure has set them.
bool NeedsBacktracking(const Steps& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.parser_backtracking) return true;
    if (s.optional && !s.deterministic_optional &&
        !OptionalCanCommitLinearly(steps, i)) {
      return true;
    }
    if (s.group != nullptr && NeedsBacktracking(s.group->steps)) return true;
    for (const auto& alt : s.alternatives) {
      if (NeedsBacktracking(alt->steps)) return true;
    }
  }
  return false;
}

bool NeedsChangeLog(const Steps& steps) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    // The flag is set only on steps that have a parser, so the dereference holds. A backtracking
    // parser that stores nothing leaves no slot to restore.
    if (s.parser_backtracking && s.parser->dst >= 0) return true;
    if (s.optional && !s.deterministic_optional &&
        !OptionalCanCommitLinearly(steps, i)) {
      return true;
    }
    if (s.group != nullptr && NeedsChangeLog(s.group->steps)) return true;
    if (!s.alternatives.empty()) {
      if (s.capture >= 0) return true;
      for (const auto& alt : s.alternatives) {
        // An alternative may write a slot and then fail. On "id=1 b -", (?:%{WORD:w}
        // %{INT:x}|%{WORD:a} -) stores w before %{INT:x} fails, and w must be empty again once the
        // second alternative matches.
        if (alt->writes || NeedsChangeLog(alt->steps)) return true;
      }
    }
  }
  return false;
}

// Merges from left to right, trying each run of three steps as prefix, parser and suffix, after
// nested lists are done. A merged step isn't tried again as the start of another merge. It must
// come before Configure, whose results describe a step's neighbours and would be stale after a
// merge.
Steps Compact(Steps steps) {
  for (Step& s : steps) {
    if (s.group != nullptr) s.group->steps = Compact(std::move(s.group->steps));
    for (auto& alt : s.alternatives) alt->steps = Compact(std::move(alt->steps));
  }
  Steps out;
  size_t i = 0;
  while (i < steps.size()) {
    if (i + 2 < steps.size()) {
      if (std::optional<Step> merged = BuildWrappedParserStep(
              steps[i], steps[i + 1], steps[i + 2], false)) {
        out.push_back(std::move(*merged));
        i += 3;
        continue;
      }
    }
    out.push_back(std::move(steps[i]));
    ++i;
  }
  return out;
}

void Configure(Steps* steps_ptr) {
  Steps& steps = *steps_ptr;
  for (Step& s : steps) {
    if (s.group != nullptr) {
      Configure(&s.group->steps);
      FillMatcher(s.group.get());
    }
    for (auto& alt : s.alternatives) {
      Configure(&alt->steps);
      FillMatcher(alt.get());
    }
    s.alt_prefixes = AltPrefixes(s.alternatives);
    s.writes = StepWrites(s);
  }
  Summary rest;
  int64_t width = 0;
  // Going from the right lets each step see the summary of all that follows before it is added
  // itself. tail_min_width includes the step's own width: "id=", an integer, " " and a word get 6,
  // 3, 2 and 1. RunAnchored uses it to stop as soon as the line is too short.
  for (size_t k = steps.size(); k-- > 0;) {
    Step& s = steps[k];
    s.ir = StepSummary(s);
    s.next_ir = rest;
    if (!s.optional) width += s.ir.min_width;
    s.tail_min_width = width;
    rest = Combine({s.ir, rest});
  }
  for (size_t k = 0; k < steps.size(); ++k) {
    Step& s = steps[k];
    if (s.parser != nullptr) {
      Parser& p = *s.parser;
      p.next_literal.clear();
      for (size_t j = k + 1; j < steps.size(); ++j) {
        const Step& t = steps[j];
        if (t.optional) break;
        if (!t.literal.empty()) {
          p.next_literal = t.literal;
          break;
        }
        if (t.parser != nullptr && !t.parser->wrap_prefix.empty()) {
          p.next_literal = t.parser->wrap_prefix;
          break;
        }
        // Mandatory whitespace parsers are looked through, so a word followed by spaces and then
        // ":" has ":" as its next literal even though the two don't touch. Any other parser
        // without a prefix ends the search.
        if (t.parser != nullptr && IsSpaceKind(t.parser->kind)) continue;
        break;
      }
      const bool next = k + 1 < steps.size() && steps[k + 1].literal.empty() &&
                        steps[k + 1].parser != nullptr;
      p.has_next_parser = next;
      // kWord is only a filler when no parser follows directly; check has_next_parser before
      // reading next_parser.
      p.next_parser = next ? steps[k + 1].parser->kind : Kind::kWord;
    }
    if (s.optional) {
      // opt_prefix has two opposite meanings, told apart by opt_prefix_skips. When true it is the
      // literal after the step, and seeing it means the step is absent; when false it is the
      // step's own first literal, and seeing it means the step is present.
      if (s.parser != nullptr && !s.parser->next_literal.empty() &&
          !s.parser->allow_empty) {
        s.opt_prefix = s.parser->next_literal;
        s.opt_prefix_skips = true;
      } else if (s.ir.first_exact) {
        s.opt_prefix = s.ir.first_literal;
        s.opt_prefix_skips = false;
      }
      s.deterministic_optional = IsDeterministicOptional(steps, k);
    }
  }
  // Reads next_literal and deterministic_optional, so it has to follow the loop above.
  for (size_t k = 0; k < steps.size(); ++k) {
    steps[k].parser_backtracking = ParserStepNeedsBacktracking(steps, k);
  }
}

// The text is consulted only for its anchors; matching rests on the steps, so both must come from
// the same pattern. An empty result means the pattern is declined, not that it is invalid.
std::optional<Program> BuildProgram(std::string_view text, Steps steps) {
  if (steps.empty()) return std::nullopt;
  steps = Compact(std::move(steps));
  Configure(&steps);
  if (!HasWork(steps) || !ShouldUse(steps)) return std::nullopt;
  Program program;
  program.top.steps = std::move(steps);
  FillMatcher(&program.top);
  program.anchored_start = !text.empty() && text.front() == '^';
  if (!text.empty() && text.back() == '$') {
    size_t slashes = 0;
    for (size_t k = text.size() - 1; k-- > 0 && text[k] == '\\';) ++slashes;
    program.anchored_end = slashes % 2 == 0;
  }
  program.anchored =
      CompileAnchored(program.top.steps, program.anchored_end);
  // The engines read a token once, as the dissect runner does: a parser
  // whose end the regular expression might choose elsewhere leaves the
  // pattern to it.
  if (!program.anchored.has_value() &&
      !ExtentsForced(program.top.steps, program.anchored_end)) {
    return std::nullopt;
  }
  const Matcher& top = program.top;
  // Marks programs that have no start anchor or first literal to narrow the search, and whose
  // attempts may each backtrack and undo the writes of optional steps.
  program.risky_search =
      !program.anchored_start &&
      !(top.ir.first_exact && !top.ir.first_literal.empty()) &&
      top.backtracking && top.change_log && HasWritingOptional(top.steps);
  return program;
}

// Prepares steps as BuildProgram does but skips its tests for work, risk and token ends, so it can
// return a layout for a pattern that gets no program.
std::optional<Steps> LayoutSteps(std::string_view text,
                                 const CompileContext& ctx) {
  std::optional<Steps> steps = CompileSteps(text, ctx);
  if (!steps.has_value() || steps->empty()) return std::nullopt;
  Steps out = Compact(std::move(*steps));
  Configure(&out);
  return out;
}

std::optional<Program> BuildProgramFromText(std::string_view text,
                                            const CompileContext& ctx) {
  std::optional<Steps> steps = CompileSteps(text, ctx);
  if (!steps.has_value()) return std::nullopt;
  return BuildProgram(text, std::move(*steps));
}

// Returns the position after the match, or nothing on failure. Writes go straight to `out` and
// aren't undone, so the slots mean something only when the run succeeds.
std::optional<size_t> RunAnchored(const AnchoredRunner& runner,
                                  std::span<std::string_view> out,
                                  std::string_view text, size_t start) {
  if (start > text.size()) return std::nullopt;
  size_t pos = start;
  const size_t n = runner.ops.size();
  for (size_t k = 0; k < n; ++k) {
    const AnchoredOp& op = runner.ops[k];
    if (static_cast<int64_t>(text.size() - pos) < op.tail_min_width) {
      return std::nullopt;
    }
    if (!op.literal.empty()) {
      if (StartsWith(text, pos, op.literal)) {
        if (op.capture >= 0) {
          out[static_cast<size_t>(op.capture)] =
              text.substr(pos, op.literal.size());
        }
        pos += op.literal.size();
        continue;
      }
      if (!op.optional) return std::nullopt;
      if (!op.opt_prefix.empty() && !op.opt_skip &&
          StartsWith(text, pos, op.opt_prefix)) {
        return std::nullopt;
      }
      continue;
    }
    const Parser& p = *runner.parsers[static_cast<size_t>(op.parser_index)];
    // A final greedy parser takes the rest directly, up to the first newline unless dot_all is
    // set: on "abc\ndef" from 0 it returns 3. An end anchor is then refused by MatchStart, since 3
    // isn't the line's length.
    if (k + 1 == n && p.inner == nullptr && p.wrap_prefix.empty() &&
        p.wrap_suffix.empty() && p.next_literal.empty() &&
        p.kind == Kind::kGreedy) {
      size_t end = text.size();
      if (!p.dot_all) {
        const size_t nl = text.find('\n', pos);
        if (nl != std::string_view::npos) end = nl;
      }
      if (!p.allow_empty && end == pos) return std::nullopt;
      if (op.parser_dst >= 0) {
        out[static_cast<size_t>(op.parser_dst)] = text.substr(pos, end - pos);
      }
      return end;
    }
    if (op.optional &&
        SkipOptionalParser(p, text, pos, op.opt_prefix, op.opt_skip)) {
      continue;
    }
    // An optional parser that wasn't skipped above must now read a token. There is no way back to
    // skipping it, so a failure ends the whole run.
    std::optional<Token> tok = Consume(p, text, pos);
    if (!tok.has_value()) return std::nullopt;
    // Has to happen while `pos` still marks the token's start. An unsure reading ends the run
    // instead of being reported as a match.
    if (MayBeUnsure(p) && ReadingUnsure(p, text, pos)) return std::nullopt;
    pos = tok->end;
    if (op.parser_dst >= 0) out[static_cast<size_t>(op.parser_dst)] = tok->text;
  }
  return pos;
}

// Tries position 0 alone. The width and first literal checks reject most hopeless lines before the
// ops run. With an end anchor the match must also reach the end: id=%{INT:n}$ on "id=1 x" stops at
// 4 of 6 bytes and returns false, with n already written.
bool MatchStart(const Program& program, std::span<std::string_view> out,
                std::string_view line) {
  if (!program.anchored.has_value()) return false;
  const Summary& ir = program.top.ir;
  if (static_cast<int64_t>(line.size()) < ir.min_width) return false;
  if (ir.first_exact && !ir.first_literal.empty() &&
      !StartsWith(line, 0, ir.first_literal)) {
    return false;
  }
  std::optional<size_t> end = RunAnchored(*program.anchored, out, line, 0);
  if (!end.has_value()) return false;
  return !program.anchored_end || *end == line.size();
}

}  // namespace quorvane::grok::match
