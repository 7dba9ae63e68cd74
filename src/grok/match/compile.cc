/*
 * Turns grok pattern text into a list of steps for a matcher, or returns an empty optional when
 * the text uses a form that has no step equivalent here. A recursive descent splits the text into
 * references, groups and literal runs, which append to the step list of the current alternative. A
 * referenced pattern is compiled by a nested compiler one level deeper, then spliced in, inlined
 * or kept as a group. The finished list is validated before it is returned, so callers get a
 * complete result or none.
 */
#include <charconv>
#include <cstddef>
#include <limits>
#include <utility>

#include "src/grok/match/program.h"

namespace quorvane::grok::match {

namespace {

bool IsAsciiLetter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Inclusive repeat bounds. The default of exactly one stands for a missing suffix, and a max of -1
// marks the open form "{m,}", which ExpandRepeat refuses because -1 is below min.
struct Repeat {
  int64_t min = 1;
  int64_t max = 1;
};

Step ParserStep(Kind kind) {
  Step step;
  step.parser = std::make_shared<Parser>();
  step.parser->kind = kind;
  return step;
}

Step LiteralStep(std::string literal) {
  Step step;
  step.literal = std::move(literal);
  return step;
}

// Bounds of "{m}", "{m,}" or "{m,n}" at `pos` (the "{"); `*end` is after "}".
bool ParseRepeatBounds(std::string_view text, size_t pos, Repeat* rep,
                       size_t* end) {
  // Reads one digit run and moves `*at` past it. An empty run fails, and so does a number too
  // large for int64_t, since from_chars then reports an error.
  auto number = [&](size_t* at, int64_t* out) {
    const size_t start = *at;
    while (*at < text.size() && IsDigit(static_cast<unsigned char>(text[*at])))
      ++*at;
    if (*at == start) return false;
    auto [p, ec] = std::from_chars(text.data() + start, text.data() + *at, *out);
    return ec == std::errc() && p == text.data() + *at;
  };
  size_t i = pos + 1;
  if (!number(&i, &rep->min)) return false;
  if (i >= text.size()) return false;
  if (text[i] == '}') {
    rep->max = rep->min;
    *end = i + 1;
    return true;
  }
  if (text[i] != ',') return false;
  ++i;
  if (i < text.size() && text[i] == '}') {
    rep->max = -1;
    *end = i + 1;
    return true;
  }
  if (!number(&i, &rep->max)) return false;
  if (i >= text.size() || text[i] != '}') return false;
  *end = i + 1;
  return true;
}

// The repeat suffix at `*pos`; false refuses. Moves `*pos` past it.
bool ParseRepeat(std::string_view text, size_t* pos, Repeat* rep) {
  *rep = Repeat{};
  if (*pos >= text.size()) return true;
  const char c = text[*pos];
  // Unbounded repeats of a reference or group are refused. LiteralRun handles them itself for
  // single bytes, classes, "." and "\s".
  if (c == '*' || c == '+') return false;
  if (c == '?') {
    if (*pos + 1 < text.size() && text[*pos + 1] == '?') return false;
    *rep = Repeat{0, 1};
    ++*pos;
    return true;
  }
  // Another byte belongs to the next term, so `*pos` stays and the repeat is exactly one.
  if (c != '{') return true;
  size_t end = 0;
  if (!ParseRepeatBounds(text, *pos, rep, &end)) return false;
  if (end < text.size() && text[end] == '?') return false;
  *pos = end;
  return true;
}

// Unrolls a repeat into copies: the first `min` are required and the rest optional, so
// "(?:ab){2,3}" gives two required groups and an optional one. The copies share the matcher or
// parser they point to, so a change made through one pointer shows in the others.
bool ExpandRepeat(const Repeat& rep, bool allow_empty, const Step& step,
                  Steps* out) {
  if (rep.min < 0 || rep.max < rep.min || rep.max > kMaxRepeat) return false;
  // Zero repeats append nothing. Group allows that, so "(?:ab){0}" compiles to an empty list,
  // while Ref does not.
  if (rep.max == 0) return allow_empty;
  for (int64_t i = 0; i < rep.max; ++i) {
    Step copy = step;
    if (i >= rep.min) copy.optional = true;
    out->push_back(std::move(copy));
  }
  return true;
}

// Adds the bytes of \d, \s or \w, or of the upper-case complement. Setting bit 0x20 lower-cases
// the letter so that both forms share one test. Letters other than d and s fall through to the
// word set, so `c` has to be one of the six that ParseClassAtom returns.
void AddSpecial(char c, CharClass* cls) {
  auto in_set = [c](int b) {
    const char lower = static_cast<char>(c | 0x20);
    if (lower == 'd') return b >= '0' && b <= '9';
    // Vertical tab (11) is left out, as in RE2's \s.
    if (lower == 's') return b == 9 || b == 10 || b == 12 || b == 13 || b == 32;
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' ||
           (b >= 'a' && b <= 'z');
  };
  const bool negated = c == 'D' || c == 'S' || c == 'W';
  for (int b = 0; b < 256; ++b) {
    if (in_set(b) != negated) cls->table[static_cast<size_t>(b)] = true;
  }
}

// One class atom at `*i`: a byte (`*byte`) or a set (`*set` holds its letter).
bool ParseClassAtom(std::string_view body, size_t* i, int* byte, char* set) {
  *set = 0;
  const auto c = static_cast<unsigned char>(body[*i]);
  // The table has one entry per byte, so a multi-byte character cannot be a single member.
  if (c >= 0x80) return false;
  if (c != '\\') {
    *byte = c;
    ++*i;
    return true;
  }
  if (*i + 1 >= body.size()) return false;
  const auto e = static_cast<unsigned char>(body[*i + 1]);
  *i += 2;
  switch (e) {
    case 'a': *byte = 7; return true;
    case 'f': *byte = 12; return true;
    case 'n': *byte = 10; return true;
    case 'r': *byte = 13; return true;
    case 't': *byte = 9; return true;
    case 'v': *byte = 11; return true;
    case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
      *set = static_cast<char>(e);
      return true;
    default:
      break;
  }
  // An escaped letter or digit not listed above, such as "\b", is refused rather than taken as
  // text. Escaped punctuation such as "\]" stands for itself.
  if (IsAsciiLetter(e) || IsDigit(e) || e >= 0x80) return false;
  *byte = e;
  return true;
}

// Compiles one pattern text. The text is held as a view and the context as a reference, so both
// must outlive Run.
class Compiler {
 public:
  Compiler(std::string_view text, const CompileContext& ctx, int depth)
      : text_(text), ctx_(ctx), depth_(depth) {}

  std::optional<Steps> Run() {
    // Each reference compiles its text at a greater depth, so patterns that refer back to
    // themselves end here.
    if (depth_ > kMaxCompileDepth) return std::nullopt;
    // These texts are recognised whole because Group does not understand "(?s)"; "(?s).*" is
    // refused. The ".*" forms may match nothing, the ".+" forms may not.
    if (text_ == "(?s)(.*)" || text_ == "(?s)(?:.*)" || text_ == "(?s)(.+)" ||
        text_ == "(?s)(?:.+)") {
      Step step = ParserStep(Kind::kGreedy);
      step.parser->allow_empty = text_.find(".*") != std::string_view::npos;
      step.parser->dot_all = true;
      return Steps{std::move(step)};
    }
    // Must be set before Expression runs, because Literal reads it when deciding whether "$" is
    // allowed.
    top_alternation_ = HasTopLevelAlternation();
    size_t pos = 0;
    std::vector<Steps> alts;
    if (!Expression(&pos, false, depth_, &alts)) return std::nullopt;
    Steps result;
    if (alts.size() == 1) {
      result = std::move(alts[0]);
    } else {
      result.push_back(Alternation(std::move(alts)));
    }
    if (!Validate(result)) return std::nullopt;
    return result;
  }

 private:
  static Step Alternation(std::vector<Steps> alts) {
    Step step;
    for (Steps& alt : alts) {
      auto m = std::make_shared<Matcher>();
      m->steps = std::move(alt);
      step.alternatives.push_back(std::move(m));
    }
    return step;
  }

  // Finds a "|" outside parentheses, skipping escaped bytes. Brackets are not tracked, but Literal
  // also ends its run at an unescaped "(", ")" or "|", so a class holding one of them is refused
  // as unclosed.
  bool HasTopLevelAlternation() const {
    int depth = 0;
    for (size_t i = 0; i < text_.size(); ++i) {
      const char c = text_[i];
      if (c == '\\') {
        ++i;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == '|' && depth <= 0) {
        return true;
      }
    }
    return false;
  }

  // Parses alternatives up to the end of the text or, with `closing`, up to the ")" that Group
  // then consumes. The list starts with one empty alternative and each "|" opens another, so "a|"
  // yields two, the second empty.
  bool Expression(size_t* pos, bool closing, int depth,
                  std::vector<Steps>* alts) {
    alts->assign(1, Steps{});
    while (*pos < text_.size()) {
      const char c = text_[*pos];
      if (closing && c == ')') return true;
      if (c == '|') {
        alts->emplace_back();
        ++*pos;
        continue;
      }
      const size_t before = *pos;
      if (!Term(pos, depth, &alts->back())) return false;
      // A stray ")" makes Literal return an empty run without moving. Without this check the loop
      // would never end.
      if (*pos == before) return false;
    }
    // Running out of text is fine at the top level, but inside a group it means the ")" is
    // missing.
    return !closing;
  }

  bool Term(size_t* pos, int depth, Steps* out) {
    if (text_.substr(*pos, 2) == "%{") return Ref(pos, depth, out);
    if (text_[*pos] == '(') return Group(pos, depth, out);
    return Literal(pos, depth, out);
  }

  bool Ref(size_t* pos, int depth, Steps* out) {
    const size_t close = text_.find('}', *pos + 2);
    if (close == std::string_view::npos) return false;
    RefInfo ref;
    if (!ctx_.ParseRef(text_.substr(*pos + 2, close - *pos - 2), &ref)) {
      return false;
    }
    *pos = close + 1;
    Repeat rep;
    if (!ParseRepeat(text_, pos, &rep)) return false;
    int64_t dst = -1;
    if (!ref.alias.empty()) {
      dst = ctx_.CaptureIndex(ref.alias);
      // An alias without a capture index refuses the whole pattern, so its field is not silently
      // lost.
      if (dst < 0) return false;
    }
    if (std::optional<Kind> kind = PrimitiveKind(ref.name);
        kind.has_value() && CanUsePrimitive(ref.name)) {
      // A primitive's parser step can say "once" or "at most once", so "%{INT:n}{2}" is refused.
      if (!(rep.min == 1 && rep.max == 1) && !(rep.min == 0 && rep.max == 1)) {
        return false;
      }
      Step step = ParserStep(*kind);
      step.optional = rep.max == 1 && rep.min == 0;
      step.parser->alias = ref.alias;
      step.parser->dst = dst;
      step.parser->allow_empty = *kind == Kind::kData || *kind == Kind::kGreedy;
      // GREEDYDATA and GREEDYLINES share one Kind, so the name decides this flag.
      step.parser->dot_all = ref.name == "GREEDYLINES";
      out->push_back(std::move(step));
      return true;
    }
    std::optional<std::string> referenced = ctx_.PatternText(ref.name);
    if (!referenced.has_value()) return false;
    // The text is compiled on its own rather than pasted in, so its parentheses cannot pair with
    // the caller's: "a)(?:b" is refused.
    std::optional<Steps> steps =
        Compiler(*referenced, ctx_, depth + 1).Run();
    if (!steps.has_value()) return false;
    const bool once = rep.min == 1 && rep.max == 1;
    // With no field and no repeat the steps join the caller's list, where Validate checks them
    // again beside their new neighbours.
    if (ref.alias.empty() && !ref.has_type && once) {
      for (Step& s : *steps) out->push_back(std::move(s));
      return true;
    }
    if (once && dst >= 0) {
      if (std::optional<Step> inlined = Inline(*steps, dst)) {
        out->push_back(std::move(*inlined));
        return true;
      }
    }
    Step step;
    step.group = std::make_shared<Matcher>();
    step.group->steps = std::move(*steps);
    step.capture = dst;
    return ExpandRepeat(rep, false, step, out);
  }

  // The built-in parser may stand in for a name only while the stored text is absent or equal to
  // the default. A differing definition is compiled as text instead.
  bool CanUsePrimitive(std::string_view name) const {
    std::optional<std::string_view> def = ctx_.DefaultDefinition(name);
    if (!def.has_value()) return false;
    std::optional<std::string> stored = ctx_.PatternText(name);
    return !stored.has_value() || *stored == *def;
  }

  // Puts the capture on the sole step, so "%{FOO:x}" with FOO as "abc" needs no group. A step that
  // already writes a field is refused, because setting a new destination could replace the old
  // one.
  static std::optional<Step> Inline(const Steps& steps, int64_t dst) {
    if (dst < 0 || steps.size() != 1) return std::nullopt;
    const Step& only = steps[0];
    if (only.optional || only.group != nullptr || StepWrites(only)) {
      return std::nullopt;
    }
    Step step = only;
    if (step.parser != nullptr) {
      // Copying a Step copies just the pointer, so the Parser is cloned before its destination
      // changes.
      step.parser = std::make_shared<Parser>(*only.parser);
      step.parser->dst = dst;
      return step;
    }
    if (!step.literal.empty() || !step.alternatives.empty()) {
      step.capture = dst;
      return step;
    }
    return std::nullopt;
  }

  // "(" and "(?:" are treated alike, and neither records a capture. For other prefixes such as
  // "(?i)" just the "(" is skipped, and LiteralRun then refuses the "?".
  bool Group(size_t* pos, int depth, Steps* out) {
    *pos += text_.substr(*pos, 3) == "(?:" ? 3 : 1;
    std::vector<Steps> alts;
    if (!Expression(pos, true, depth + 1, &alts)) return false;
    if (*pos >= text_.size() || text_[*pos] != ')') return false;
    ++*pos;
    Repeat rep;
    if (!ParseRepeat(text_, pos, &rep)) return false;
    if (alts.size() == 1 && rep.min == 1 && rep.max == 1) {
      for (Step& s : alts[0]) out->push_back(std::move(s));
      return true;
    }
    if (alts.size() == 1 && rep.min == 0 && rep.max == 1) {
      if (std::optional<Step> flat = FlattenOptional(alts[0])) {
        out->push_back(std::move(*flat));
        return true;
      }
    }
    Step step;
    if (alts.size() == 1) {
      step.group = std::make_shared<Matcher>();
      step.group->steps = std::move(alts[0]);
    } else {
      step = Alternation(std::move(alts));
    }
    return ExpandRepeat(rep, true, step, out);
  }

  // Tries to make the body of "(...)?" a single optional step. A lone step takes the flag, and
  // literal, parser, literal may fold into a wrapped parser. Other bodies stay in an optional
  // group, since marking their steps one by one would let part of the body match alone.
  static std::optional<Step> FlattenOptional(const Steps& steps) {
    if (steps.size() == 1) {
      if (steps[0].optional) return std::nullopt;
      Step step = steps[0];
      step.optional = true;
      return step;
    }
    if (steps.size() == 3) {
      return BuildWrappedParserStep(steps[0], steps[1], steps[2], true);
    }
    return std::nullopt;
  }

  // Takes text up to the next "(", ")", "|" or "%{". Escapes are skipped as pairs, so "\(" stays
  // in the run, and a lone final backslash is refused; LiteralRun relies on this when it reads the
  // byte after a backslash.
  bool Literal(size_t* pos, int depth, Steps* out) {
    const size_t start = *pos;
    size_t i = start;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '(' || c == ')' || c == '|') break;
      if (c == '%' && i + 1 < text_.size() && text_[i + 1] == '{') break;
      if (c == '\\') {
        if (i + 1 >= text_.size()) return false;
        i += 2;
        continue;
      }
      ++i;
    }
    *pos = i;
    const bool start_anchor = depth == 0 && start == 0;
    // With a top-level "|" the "$" would bind to the last alternative alone, so "a|%{WORD:w}$" is
    // refused, while "(?:a|%{WORD:w})$" passes. Text inside a group or reference has a depth above
    // zero and gets no anchors.
    const bool end_anchor =
        depth == 0 && i == text_.size() && !top_alternation_;
    return LiteralRun(text_.substr(start, i - start), start_anchor, end_anchor,
                      out);
  }

  static bool IsSpecial(char c) {
    switch (c) {
      case '$': case '*': case '+': case '?': case '.': case '[':
      case '\\': case ']': case '^': case '{': case '}':
        return true;
      default:
        return false;
    }
  }

  // Plain bytes gather in `pending`, which is flushed before another kind of step is added, so
  // steps keep the text order: "ab?c" gives 'a', optional 'b', 'c'. Accepted anchors add no step.
  static bool LiteralRun(std::string_view run, bool start_anchor,
                         bool end_anchor, Steps* out) {
    std::string pending;
    auto flush = [&] {
      if (!pending.empty()) out->push_back(LiteralStep(std::move(pending)));
      pending.clear();
    };
    // A plain byte `b` at the position before `next`: appended, or made an
    // optional literal or a class run by a following quantifier.
    auto plain = [&](unsigned char b, size_t next, size_t* i) {
      const char q = next < run.size() ? run[next] : 0;
      if (q == '?' || q == '*' || q == '+') {
        // The quantifier would bind to the last byte of a multi-byte character, not to the whole
        // character.
        if (b >= 0x80) return false;
        flush();
        if (q == '?') {
          Step step = LiteralStep(std::string(1, static_cast<char>(b)));
          step.optional = true;
          out->push_back(std::move(step));
        } else {
          // An escaped byte before "*" or "+" has no step form here.
          if (next != *i + 1) return false;
          Step step = ParserStep(Kind::kClass);
          auto cls = std::make_shared<CharClass>();
          cls->table[b] = true;
          step.parser->char_class = std::move(cls);
          step.parser->allow_empty = q == '*';
          out->push_back(std::move(step));
        }
        *i = next + 1;
        return true;
      }
      pending.push_back(static_cast<char>(b));
      *i = next;
      return true;
    };
    size_t i = 0;
    while (i < run.size()) {
      const auto c = static_cast<unsigned char>(run[i]);
      if (!IsSpecial(static_cast<char>(c))) {
        if (!plain(c, i + 1, &i)) return false;
        continue;
      }
      switch (c) {
        case '.': {
          flush();
          // Other quantifiers after "." are left in place, so ".+" and ".?" are refused on the
          // next turn.
          if (i + 1 < run.size() && run[i + 1] == '*') {
            Step step = ParserStep(Kind::kGreedy);
            step.parser->allow_empty = true;
            out->push_back(std::move(step));
            i += 2;
          } else {
            Step step = ParserStep(Kind::kData);
            step.parser->single_char = true;
            out->push_back(std::move(step));
            i += 1;
          }
          break;
        }
        case '[': {
          flush();
          if (!ClassRun(run, &i, out)) return false;
          break;
        }
        case '\\': {
          const auto e = static_cast<unsigned char>(run[i + 1]);
          unsigned char b = e;
          if (e == 'n') {
            b = '\n';
          } else if (e == 'r') {
            b = '\r';
          } else if (e == 't') {
            b = '\t';
          } else if (e == 's') {
            flush();
            const char q = i + 2 < run.size() ? run[i + 2] : 0;
            if (q == '?') return false;
            Kind kind = Kind::kSpace1;
            size_t used = 2;
            if (q == '+') {
              kind = Kind::kSpacePlus;
              used = 3;
            } else if (q == '*') {
              kind = Kind::kSpaceStar;
              used = 3;
            }
            out->push_back(ParserStep(kind));
            i += used;
            // Leaves the switch, so `plain` below does not add the "s" as text.
            break;
          } else if (IsAsciiLetter(e) || IsDigit(e)) {
            return false;
          }
          if (!plain(b, i + 2, &i)) return false;
          break;
        }
        case '^':
          if (i != 0 || !start_anchor) return false;
          ++i;
          break;
        case '$':
          if (i + 1 != run.size() || !end_anchor) return false;
          ++i;
          break;
        default:
          return false;
      }
    }
    flush();
    return true;
  }

  // Finds the closing "]" while stepping over escape pairs. Without "*" or "+" the step matches a
  // single character.
  static bool ClassRun(std::string_view run, size_t* i, Steps* out) {
    size_t j = *i + 1;
    while (j < run.size() && run[j] != ']') j += run[j] == '\\' ? 2 : 1;
    if (j >= run.size()) return false;
    std::optional<CharClass> cls = BuildCharClass(run.substr(*i + 1, j - *i - 1));
    if (!cls.has_value()) return false;
    Step step = ParserStep(Kind::kClass);
    step.parser->char_class = std::make_shared<CharClass>(*cls);
    const char q = j + 1 < run.size() ? run[j + 1] : 0;
    if (q == '*' || q == '+') {
      step.parser->allow_empty = q == '*';
      *i = j + 2;
    } else {
      step.parser->single_char = true;
      *i = j + 1;
    }
    out->push_back(std::move(step));
    return true;
  }

  // True when nothing but required whitespace parsers stands between `from` and a required
  // literal: "\s+x" passes, "\s+%{WORD:b}" does not.
  static bool BridgesToLiteral(const Steps& steps, size_t from) {
    for (size_t k = from; k < steps.size(); ++k) {
      const Step& s = steps[k];
      if (s.optional || s.group != nullptr || !s.alternatives.empty()) {
        return false;
      }
      if (!s.literal.empty()) return true;
      if (s.parser == nullptr) return false;
      const Kind kind = s.parser->kind;
      if (kind != Kind::kSpace1 && kind != Kind::kSpacePlus &&
          kind != Kind::kSpaceStar) {
        return false;
      }
    }
    return false;
  }

  // A data or greedy parser directly before another parser needs a literal further on, past
  // whitespace at most, to mark where it may end. "%{GREEDYDATA:a}%{WORD:b}" is refused, while a
  // space between them is itself a literal and passes.
  static bool Validate(const Steps& steps) {
    for (size_t k = 0; k < steps.size(); ++k) {
      const Step& s = steps[k];
      if (s.group != nullptr && !Validate(s.group->steps)) return false;
      for (const auto& alt : s.alternatives) {
        if (!Validate(alt->steps)) return false;
      }
      if (s.parser != nullptr &&
          (s.parser->kind == Kind::kData || s.parser->kind == Kind::kGreedy) &&
          k + 1 < steps.size() && steps[k + 1].parser != nullptr &&
          !BridgesToLiteral(steps, k + 1)) {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  const CompileContext& ctx_;
  int depth_;
  bool top_alternation_ = false;
};

}  // namespace

std::optional<Steps> CompileSteps(std::string_view text,
                                  const CompileContext& ctx, int depth) {
  return Compiler(text, ctx, depth).Run();
}

// Exact, case-sensitive lookup. A hit does not yet allow the parser to be used; Ref also asks
// CanUsePrimitive.
std::optional<Kind> PrimitiveKind(std::string_view name) {
  struct Entry {
    std::string_view name;
    Kind kind;
  };
  static constexpr Entry kTable[] = {
      {"WORD", Kind::kWord},
      {"NOTSPACE", Kind::kNotSpace},
      {"HOST", Kind::kHost},
      {"HOSTNAME", Kind::kHost},
      {"IPORHOST", Kind::kIpOrHost},
      {"NUMBER", Kind::kNumber},
      {"BASE10NUM", Kind::kNumber},
      {"INT", Kind::kInt},
      {"POSINT", Kind::kPosInt},
      {"NONNEGINT", Kind::kNonNegInt},
      {"MONTH", Kind::kMonth},
      {"DAY", Kind::kDay},
      {"TIME", Kind::kTime},
      {"YEAR", Kind::kYear},
      {"MONTHNUM", Kind::kMonthNum},
      {"MONTHDAY", Kind::kMonthDay},
      {"HOUR", Kind::kHour},
      {"MINUTE", Kind::kMinute},
      {"SECOND", Kind::kSecond},
      {"QS", Kind::kQuoted},
      {"QUOTEDSTRING", Kind::kQuoted},
      {"DATA", Kind::kData},
      {"GREEDYDATA", Kind::kGreedy},
      {"GREEDYLINES", Kind::kGreedy},
      {"SPACE", Kind::kSpaceStar},
      {"TIMESTAMP_ISO8601", Kind::kIso8601},
      {"URIPATH", Kind::kUriPath},
      {"URIPATHPARAM", Kind::kUriPathParam},
      {"HTTPDATE", Kind::kHttpDate},
      {"LOGLEVEL", Kind::kLogLevel},
  };
  for (const Entry& e : kTable) {
    if (e.name == name) return e.kind;
  }
  return std::nullopt;
}

// Builds a byte table from the text between the brackets. An empty body is refused, which covers
// "[]x]" because ClassRun stops at the first "]".
std::optional<CharClass> BuildCharClass(std::string_view body) {
  if (body.empty()) return std::nullopt;
  bool negated = false;
  if (body[0] == '^') {
    negated = true;
    body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
  }
  // Names such as "[:alpha:]" would otherwise be read as single characters.
  if (body.find("[:") != std::string_view::npos ||
      body.find(":]") != std::string_view::npos) {
    return std::nullopt;
  }
  CharClass cls;
  size_t i = 0;
  while (i < body.size()) {
    int first = 0;
    char set = 0;
    if (!ParseClassAtom(body, &i, &first, &set)) return std::nullopt;
    if (set != 0) {
      AddSpecial(set, &cls);
      continue;
    }
    // "-" makes a range only when a byte follows it; in "a-" the next turn adds it as a member.
    if (i + 1 < body.size() && body[i] == '-') {
      ++i;
      int last = 0;
      if (!ParseClassAtom(body, &i, &last, &set) || set != 0 || last < first) {
        return std::nullopt;
      }
      for (int b = first; b <= last; ++b) cls.table[static_cast<size_t>(b)] = true;
      continue;
    }
    cls.table[static_cast<size_t>(first)] = true;
  }
  if (negated) {
    // The whole table is inverted, so "[^ ]" also holds newline and bytes from 0x80 up.
    for (bool& b : cls.table) b = !b;
  }
  return cls;
}

// Tells whether a step, or one nested in its group or alternatives, stores a field. A wrapped
// parser's `inner` needs no visit, because it has the same destination as its wrapper.
bool StepWrites(const Step& step) {
  if (step.capture >= 0) return true;
  if (step.parser != nullptr && step.parser->dst >= 0) return true;
  if (step.group != nullptr) {
    for (const Step& s : step.group->steps) {
      if (StepWrites(s)) return true;
    }
  }
  for (const auto& alt : step.alternatives) {
    for (const Step& s : alt->steps) {
      if (StepWrites(s)) return true;
    }
  }
  return false;
}

// Folds a literal, a capturing parser and a literal into one parser step. Parsers that may match
// nothing or store no field are refused, and FlattenOptional's caller then keeps the group.
std::optional<Step> BuildWrappedParserStep(const Step& prefix,
                                           const Step& parser,
                                           const Step& suffix, bool optional) {
  auto plain_literal = [](const Step& s) {
    return !s.literal.empty() && !s.optional && s.capture < 0;
  };
  if (!plain_literal(prefix) || !plain_literal(suffix)) return std::nullopt;
  if (parser.optional || parser.capture >= 0 || parser.group != nullptr ||
      !parser.alternatives.empty() || parser.parser == nullptr) {
    return std::nullopt;
  }
  const Parser& m = *parser.parser;
  // Kinds are compared by number, so reordering Kind changes which ones are refused here.
  const auto kind = static_cast<uint8_t>(m.kind);
  if (m.dst < 0 || m.allow_empty || kind == 8 || (kind >= 18 && kind <= 23)) {
    return std::nullopt;
  }
  auto inner = std::make_shared<Parser>(m);
  inner->inner = nullptr;
  inner->wrap_prefix.clear();
  inner->wrap_suffix.clear();
  inner->next_literal = suffix.literal;
  inner->next_parser = Kind::kWord;
  inner->has_next_parser = false;
  // Copied after the resets above, so wrapper and inner share the destination and the suffix as
  // next literal. Linking `inner` afterwards keeps the nesting one level deep.
  auto wrapped = std::make_shared<Parser>(*inner);
  wrapped->inner = inner;
  wrapped->wrap_prefix = prefix.literal;
  wrapped->wrap_suffix = suffix.literal;
  Step step;
  step.parser = std::move(wrapped);
  step.optional = optional;
  return step;
}

}  // namespace quorvane::grok::match
