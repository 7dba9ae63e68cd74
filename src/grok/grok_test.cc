/*
 * Compiles grok patterns and checks what they give back: error messages, capture names, text and
 * typed values, and the metadata telling which road a run took. The fixture supplies the default
 * patterns as storage, and its helper turns pattern text into a shared expression that the
 * table-driven tests then run line by line. To steer the choice between fast matcher and regexp, a
 * fake matcher is injected through the builder argument of `CompileDenormalizedPattern`, so those
 * tests expand the pattern first and compile it as a second step. Other tests call the fast
 * matcher, the filter rule, the value cast or the budget formula directly. Expected texts are
 * views, so the lines they are compared with must outlive the results.
 */
#include "src/grok/grok.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "src/grok/default_patterns.h"

namespace quorvane::grok {
namespace {

using Texts = std::vector<std::string_view>;

class GrokTest : public ::testing::Test {
 protected:
  // A failed compile is recorded as a non-fatal failure and comes back as null, so callers assert
  // on the pointer before using it; otherwise one bad pattern would crash the whole test binary.
  GrokRegexpRef Compile(std::string_view pattern) {
    base::Result<GrokRegexpRef> re = CompilePattern(pattern, &storage_);
    EXPECT_TRUE(re.ok()) << pattern << ": " << re.error().message();
    return re.ok() ? *re : nullptr;
  }

  // Must stay declared before `storage_`, whose initializer takes this member's address; members
  // are built in declaration order and destroyed in reverse.
  PatternMap defaults_ = CopyDenormalizedDefalutPatterns();
  PatternStorage storage_{{&defaults_}};
};

TEST_F(GrokTest, CompileErrors) {
  struct Case {
    const char* label;
    const char* pattern;
    // Compared with the whole message, so the wording, spelling and backquotes are pinned exactly.
    std::string error;
  };
  // The first two rows fail while references are expanded, the last two in the regexp compiler.
  // The compiler quotes the rewritten text, not the input: the reference is already replaced by
  // its named group, and the plain "(" has become "(?:".
  const Case cases[] = {
      {"unknown reference (sic)", "%{NOPE}", "no pattern foud for %{NOPE}"},
      {"bad type", "%{WORD:w:long}",
       "pattern: `%{WORD:w:long}`: invalid varb data type: `long`"},
      {"syntax error as the compiler says it", "%{WORD:w}(",
       "missing ): (?P<w>\\b\\w+\\b)(?:"},
      {"backreference left unchanged", "(a)\\1",
       "invalid escape sequence: \\1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<GrokRegexpRef> re = CompilePattern(c.pattern, &storage_);
    ASSERT_FALSE(re.ok());
    EXPECT_EQ(re.error().message(), c.error);
  }
}

TEST_F(GrokTest, TextRuns) {
  struct Case {
    const char* label;
    const char* pattern;
    std::string_view line;
    bool trim;
    std::vector<std::string> names;
    Texts values;  // empty with mismatch
    // Needed beside `values` because an empty list is also a valid success: "abc" has no named
    // group, so a match on "xabcx" yields zero texts without an error.
    bool mismatch;
  };
  // A slot is never dropped: an optional group that took no part gives "". Slots that share a name
  // all read the last group that took part, so `(?P<t>a)(?P<t>b)` on "ab" gives "b" twice, while
  // on "aax" the unused second group is passed over and both read "aa". Bytes that are not valid
  // UTF-8 match as single characters and come back unchanged. The literals are split after \xff
  // because a hex escape takes in every hex digit that follows, and "b" is one.
  const Case cases[] = {
      {"dotted alias", "%{WORD:a.b}", "hello", true, {"a_b"}, {"hello"}, false},
      {"optional part absent",
       "%{WORD:w}(?: %{INT:n})?",
       "abc",
       true,
       {"w", "n"},
       {"abc", ""},
       false},
      {"leftmost match", "%{INT:n}", "ab 12 34", true, {"n"}, {"12"}, false},
      {"trim with no-break space",
       "x(?P<v>.*)y",
       "x a\u00a0y",
       true,
       {"v"},
       {"a"},
       false},
      {"no trim keeps it",
       "x(?P<v>.*)y",
       "x a\u00a0y",
       false,
       {"v"},
       {" a\u00a0"},
       false},
      {"repeated name reads the group that matched",
       "(?P<t>a+)x|(?P<t>b+)y",
       "aax",
       true,
       {"t", "t"},
       {"aa", "aa"},
       false},
      {"repeated name, later branch",
       "(?P<t>a+)x|(?P<t>b+)y",
       "bby",
       true,
       {"t", "t"},
       {"bb", "bb"},
       false},
      {"repeated name, both took part: the later",
       "(?P<t>a)(?P<t>b)",
       "ab",
       true,
       {"t", "t"},
       {"b", "b"},
       false},
      {"mismatch", "%{INT:n}", "abc", true, {"n"}, {}, true},
      {"no names", "abc", "xabcx", true, {}, {}, false},
      {"no names, stray byte",
       "abc",
       "\xff"
       "xabc",
       true,
       {},
       {},
       false},
      {"stray byte is a character",
       "%{WORD:w} %{GREEDYDATA:rest}",
       "id a\xff"
       "b",
       true,
       {"w", "rest"},
       {"id",
        "a\xff"
        "b"},
       false},
      {"stray byte matches a negated class",
       "\\[(?P<v>[^\\]]+)\\]",
       "[\xfe\xff]",
       true,
       {"v"},
       {"\xfe\xff"},
       false},
      {"stray byte and a unicode class",
       "(?P<v>\\pL+)-(?P<w>.)",
       "añ-\xff",
       true,
       {"v", "w"},
       {"añ", "\xff"},
       false},
      {"case-insensitive name",
       "(?i)(?P<v>kelvin)",
       "\u212Aelvin",
       true,
       {"v"},
       {"\u212Aelvin"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    GrokRegexpRef re = Compile(c.pattern);
    ASSERT_NE(re, nullptr);
    // Names come from the compiled expression, so they are checked for mismatch rows too, before
    // the line is run.
    EXPECT_EQ(re->MatchNames(), c.names);
    EXPECT_EQ(re->MatchCount(), c.names.size());
    base::Result<Texts> got = re->Run(c.line, c.trim);
    if (c.mismatch) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(ErrMismatch));
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.values);
  }
}

// A default `string_view` has a null data pointer, unlike "", so this covers matching with nothing
// to point at. Patterns that can match nothing must still succeed there.
TEST_F(GrokTest, EmptyLineWithoutData) {
  struct Case {
    const char* pattern;
    bool match;
    Texts values;
  };
  // In the third row `x` takes no part and `y` matches the empty text; both read as "", so a text
  // run does not tell the two apart.
  const Case cases[] = {
      {"(?P<x>a*)", true, {""}},
      {"^(?P<x>)$", true, {""}},
      {"(?P<x>a)?(?P<y>b*)", true, {"", ""}},
      {"%{WORD:w}", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    GrokRegexpRef re = Compile(c.pattern);
    ASSERT_NE(re, nullptr);
    base::Result<Texts> got = re->Run(std::string_view(), true);
    ASSERT_EQ(got.ok(), c.match);
    if (c.match) {
      EXPECT_EQ(*got, c.values);
    }
  }
}

TEST_F(GrokTest, TypedRuns) {
  // NOTSPACE accepts text that is no number or bool, so such text still matches and reaches the
  // conversion; a stricter pattern would turn those rows into mismatches.
  GrokRegexpRef re = Compile(
      "%{NOTSPACE:i:int} %{NOTSPACE:f:float} %{NOTSPACE:b:bool} "
      "%{NOTSPACE:s:string}(?: %{INT:opt:int})?");
  ASSERT_NE(re, nullptr);
  EXPECT_TRUE(re->WithTypeInfo());
  EXPECT_EQ(re->value_kinds(),
            (std::vector<ValueKind>{ValueKind::kInt, ValueKind::kFloat,
                                    ValueKind::kBool, ValueKind::kString,
                                    ValueKind::kInt}));
  struct Case {
    const char* label;
    std::string_view line;
    std::vector<CaptureValue> want;
  };
  // Integers accept a 0x prefix, but a leading zero does not mean octal: "010" is 10, not 8.
  // Trailing letters spoil the whole number, so "12abc" is 0 rather than 12. A value too large for
  // 64 bits is clamped, not zeroed: twenty nines become 9223372036854775807. "yes" is not an
  // accepted bool and reads as false.
  const Case cases[] = {
      {"values",
       "0x1F 1e3 T text 7",
       {int64_t{31}, 1000.0, true, std::string_view("text"), int64_t{7}}},
      {"zero-padded decimal",
       "010 abc yes x",
       {int64_t{10}, 0.0, false, std::string_view("x"), int64_t{0}}},
      {"unconvertible",
       "12abc abc no y 99999999999999999999",
       {int64_t{0}, 0.0, false, std::string_view("y"),
        int64_t{9223372036854775807}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    base::Result<std::vector<CaptureValue>> got =
        re->RunWithTypeInfo(c.line, true);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // A line that does not match is an error, not a row of zero values; zeros stand for failed
  // conversions and absent groups within a match.
  EXPECT_TRUE(re->RunWithTypeInfo("x", true).error().Is(ErrMismatch));
}

TEST_F(GrokTest, TypedIntCaptureTrimmedOrNot) {
  GrokRegexpRef re = Compile("<%{DATA:n:int}>");
  ASSERT_NE(re, nullptr);
  // The capture is " 5" with its leading space. Untrimmed, the space makes the conversion fail and
  // gives 0; trimmed, the text is "5" and converts.
  auto untrimmed = re->RunWithTypeInfo("< 5>", false);
  auto trimmed = re->RunWithTypeInfo("< 5>", true);
  ASSERT_TRUE(untrimmed.ok() && trimmed.ok());
  EXPECT_EQ(*untrimmed, std::vector<CaptureValue>{int64_t{0}});
  EXPECT_EQ(*trimmed, std::vector<CaptureValue>{int64_t{5}});
  // An optional typed group that took no part gives the zero value.
  GrokRegexpRef opt = Compile("a(?:%{INT:n:int}|%{WORD:f:float})?");
  ASSERT_NE(opt, nullptr);
  auto zero = opt->RunWithTypeInfo("a", true);
  ASSERT_TRUE(zero.ok());
  // Variant equality compares the held type as well as the value, so this also proves that the
  // unused slots hold an `int64_t` and a `double`, as declared.
  EXPECT_EQ(*zero, (std::vector<CaptureValue>{int64_t{0}, 0.0}));
}

TEST_F(GrokTest, ValuesByName) {
  GrokRegexpRef re = Compile("%{WORD:w} %{INT:n:int}");
  ASSERT_NE(re, nullptr);
  Texts vals = *re->Run("abc 42", true);
  // Lookups on a text list return the raw capture even for a slot declared int; the conversion
  // happens only in `GetValCastByName`.
  EXPECT_EQ(re->GetValByName("n", vals),
            std::make_pair(std::string_view("42"), true));
  EXPECT_EQ(re->GetValByName("x", vals),
            std::make_pair(std::string_view(), false));
  // A list of the wrong length finds nothing, even for a known name.
  EXPECT_EQ(re->GetValByName("w", Texts{"abc"}),
            std::make_pair(std::string_view(), false));
  EXPECT_EQ(re->GetValCastByName("n", vals),
            std::make_pair(CaptureValue(int64_t{42}), true));
  EXPECT_EQ(re->GetValCastByName("x", vals),
            std::make_pair(CaptureValue(), false));
  EXPECT_EQ(re->GetValCastByName("n", Texts{}),
            std::make_pair(CaptureValue(), false));
  std::vector<CaptureValue> typed = *re->RunWithTypeInfo("abc 42", true);
  EXPECT_EQ(re->GetValAnyByName("n", typed),
            std::make_pair(CaptureValue(int64_t{42}), true));
  // Not found is an empty text here but an empty variant in the cast lookup above; the two compare
  // unequal, so callers should test the bool, not the value.
  EXPECT_EQ(re->GetValAnyByName("x", typed),
            std::make_pair(CaptureValue(std::string_view()), false));
}

TEST_F(GrokTest, RunToReusesTheBuffer) {
  GrokRegexpRef re = Compile("%{WORD:a} %{WORD:b}");
  ASSERT_NE(re, nullptr);
  Texts buf;
  // Capacity for 16 lets the five stale entries and the later two results fit without a
  // reallocation, so an unchanged data pointer shows that the run wrote into the same storage.
  buf.reserve(16);
  buf.assign(5, "stale");
  const std::string_view* storage = buf.data();
  ASSERT_TRUE(re->RunTo("x y", true, &buf).ok());
  EXPECT_EQ(buf, (Texts{"x", "y"}));
  EXPECT_EQ(buf.data(), storage);
  // A failed run empties the buffer, so the "x" and "y" of the previous run cannot be taken for
  // its result.
  EXPECT_TRUE(re->RunTo("!", true, &buf).Is(ErrMismatch));
  EXPECT_TRUE(buf.empty());

  // Starts longer than the result and with another type, so leftovers would show in the size
  // check.
  std::vector<CaptureValue> typed(8, CaptureValue(true));
  ASSERT_TRUE(re->RunWithTypeInfoTo("x y", true, &typed).ok());
  EXPECT_EQ(typed.size(), 2u);
}

TEST_F(GrokTest, PatternHashAndFilters) {
  GrokRegexpRef re = Compile("(a)%{WORD:w}");
  ASSERT_NE(re, nullptr);
  // The hash covers the text after plain groups are made non-capturing but before references are
  // expanded, hence "(?:a)" next to an untouched `%{WORD:w}`.
  EXPECT_EQ(re->PatternHash(), HashPattern("(?:a)%{WORD:w}"));
  EXPECT_FALSE(re->WithTypeInfo());
  // A flat program of a literal and a word: the fast matcher reads it.
  EXPECT_NE(re->fast_matcher(), nullptr);
  // Fewer than three captures: no capture-free filter.
  EXPECT_EQ(re->regexp_filter(), nullptr);
  GrokRegexpRef three = Compile("%{WORD:a} %{WORD:b} %{WORD:c}");
  ASSERT_NE(three, nullptr);
  EXPECT_NE(three->regexp_filter(), nullptr);
}

TEST(ShouldSkipRegexpFilterTest, ManyDotStarCaptures) {
  // Builds a pattern with the wanted number of ".*", ".*?" and other groups. The counter in each
  // name keeps the names distinct, and no capture types are given.
  auto pattern = [](int greedy, int lazy, int others) {
    std::string text;
    for (int i = 0; i < greedy; ++i)
      text += "(?P<g" + std::to_string(i) + ">.*)";
    for (int i = 0; i < lazy; ++i)
      text += "(?P<l" + std::to_string(i) + ">.*?)";
    for (int i = 0; i < others; ++i)
      text += "(?P<o" + std::to_string(i) + ">x)";
    return std::make_shared<const GrokPattern>(
        text, text, std::map<std::string, std::string, std::less<>>{});
  };
  struct Case {
    const char* label;
    int greedy, lazy, others, captures;
    bool skip;
  };
  // Rows sit on either side of each bound. Eight ".*" among 12 captures skip, seven do not; four
  // of both kinds skip, four and three do not. With 11 captures even eight ".*" keep the filter,
  // so the capture count has to pass its bound as well.
  const Case cases[] = {
      {"eight greedy", 8, 0, 4, 12, true},
      {"seven greedy", 7, 0, 5, 12, false},
      {"four and four", 4, 4, 4, 12, true},
      {"four and three", 4, 3, 5, 12, false},
      {"eleven captures", 8, 0, 3, 11, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto p = pattern(c.greedy, c.lazy, c.others);
    RegexpFilter filter;
    // The rule takes the capture total from the filter, not from the pattern text, so it is set by
    // hand to the sum of the three group counts.
    filter.capture_count = c.captures;
    EXPECT_EQ(ShouldSkipRegexpFilter(p.get(), &filter), c.skip);
  }
  EXPECT_FALSE(ShouldSkipRegexpFilter(nullptr, nullptr));
  // Counts one: the body ".*?" is not equal to ".*", and the last group is never closed.
  EXPECT_EQ(CountDenormalizedCaptureBody("(?P<a>.*?)(?P<b>.*)(?P<c>.*", ".*"),
            1u);
  EXPECT_EQ(CountDenormalizedCaptureBody("", ".*"), 0u);
}

// A fast matcher that accepts, declines, or runs out of budget on demand.
class FakeFastMatcher : public FastMatcher {
 public:
  // `kAccept` and `kDecline` differ only in the returned bool; `kExhaust` uses up the budget and
  // writes no slot.
  enum class Mode { kAccept, kDecline, kExhaust };
  explicit FakeFastMatcher(Mode mode) : mode_(mode) {}
  int64_t BudgetSteps() const override { return 10; }
  bool Match(std::span<std::string_view> out, std::string_view line, bool,
             MatchBudget* budget) const override {
    if (!Spend(budget)) return false;
    // Slots are filled even when the matcher then declines. The fake yields "a" for "ab 12" where
    // the regexp yields "ab", so the value shows which engine answered and whether a declined
    // run's leftovers got through.
    for (std::string_view& v : out) v = line.substr(0, 1);
    return mode_ == Mode::kAccept;
  }
  bool MatchTyped(std::span<CaptureValue> out, std::string_view line, bool,
                  std::span<const ValueKind>,
                  MatchBudget* budget) const override {
    if (!Spend(budget)) return false;
    // Stores a text in each slot whatever its kind, so a caller may read only string slots as
    // their declared type.
    for (CaptureValue& v : out) v = line.substr(0, 1);
    return mode_ == Mode::kAccept;
  }

 private:
  bool Spend(MatchBudget* budget) const {
    if (mode_ == Mode::kExhaust) {
      // Charges until the budget refuses, which is how a run can tell an exhausted matcher from
      // one that merely declined; both return false.
      while (budget->Charge(1000)) {
      }
      return false;
    }
    return budget->Charge(7);
  }
  Mode mode_;
};

TEST_F(GrokTest, RunMetaTellsTheRoad) {
  struct Case {
    const char* label;
    // No mode leaves the builder empty, which compiles to an expression without a fast matcher.
    std::optional<FakeFastMatcher::Mode> mode;
    bool disable;
    std::string_view line;
    RunPath path;
    FallbackReason reason;
    bool units;
    std::string_view first;  // value of the first capture; empty: mismatch
  };
  using Mode = FakeFastMatcher::Mode;
  // A switched-off fast path reports `kRegexp`, not `kFallback`, since the matcher was not tried
  // and spent nothing. When it was tried, the fallback reason and the units stay in the metadata
  // even if the regexp then finds no match either.
  const Case cases[] = {
      {"no fast matcher", std::nullopt, false, "ab 12", RunPath::kRegexp,
       FallbackReason::kNone, false, "ab"},
      {"accepted", Mode::kAccept, false, "ab 12", RunPath::kFastPath,
       FallbackReason::kNone, true, "a"},
      {"declined", Mode::kDecline, false, "ab 12", RunPath::kFallback,
       FallbackReason::kFastPathMismatch, true, "ab"},
      {"budget exceeded", Mode::kExhaust, false, "ab 12", RunPath::kFallback,
       FallbackReason::kBudgetExceeded, true, "ab"},
      {"declined and no match", Mode::kDecline, false, "!!", RunPath::kFallback,
       FallbackReason::kFastPathMismatch, true, ""},
      {"disabled", Mode::kAccept, true, "ab 12", RunPath::kRegexp,
       FallbackReason::kFastPathDisabled, false, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Expansion is a separate step here because `CompilePattern` takes no builder.
    base::Result<GrokPatternRef> p =
        DenormalizePattern("%{WORD:w} %{INT:n:int}", &storage_);
    ASSERT_TRUE(p.ok());
    FastMatcherBuilder build;
    if (c.mode) {
      build = [mode = *c.mode](std::string_view, const PatternStorageIface&,
                               const CompiledRegexpMeta&) {
        return std::make_shared<const FakeFastMatcher>(mode);
      };
    }
    base::Result<GrokRegexpRef> re =
        CompileDenormalizedPattern(*p, &storage_, build);
    ASSERT_TRUE(re.ok());
    if (c.disable) (*re)->DisableFastPath();
    EXPECT_EQ((*re)->FastPathDisabled(), c.disable);

    for (bool typed : {false, true}) {
      SCOPED_TRACE(typed ? "typed" : "text");
      RunMeta meta;
      // An impossible value, so the later check for at least 0 proves that the run overwrote the
      // field even when no fast matcher ran.
      meta.work_units = -1;
      std::string_view first;
      bool ok;
      if (typed) {
        auto got = (*re)->RunWithTypeInfoWithMeta(c.line, true, &meta);
        ok = got.ok();
        // `w` declares no type and so holds a text; `std::get` would throw on a slot of another
        // kind.
        if (ok) first = std::get<std::string_view>((*got)[0]);
      } else {
        auto got = (*re)->RunWithMeta(c.line, true, &meta);
        ok = got.ok();
        if (ok) first = (*got)[0];
      }
      EXPECT_EQ(ok, !c.first.empty());
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(meta.path, c.path);
      EXPECT_EQ(meta.fallback_reason, c.reason);
      EXPECT_EQ(meta.pattern_hash, (*re)->PatternHash());
      EXPECT_EQ(meta.work_units > 0, c.units);
      EXPECT_GE(meta.work_units, 0);
    }
  }
}

TEST_F(GrokTest, AnExhaustedStepEngineReportsEveryUnitItCharged) {
  // Every split of the first run tries every split of the second.
  GrokRegexpRef re = Compile("%{NOTSPACE:a}x%{GREEDYDATA:b}x%{NOTSPACE:c}y");
  ASSERT_NE(re, nullptr);
  ASSERT_NE(re->fast_matcher(), nullptr);
  // Without a "y" in the line no split can succeed, so the matcher keeps trying until its budget
  // ends, and the regexp that takes over fails too.
  const std::string line(3000, 'x');
  const int64_t budget =
      FastPathBudget(line.size(), re->fast_matcher()->BudgetSteps());
  RunMeta meta;
  EXPECT_FALSE(re->RunWithMeta(line, false, &meta).ok());
  EXPECT_EQ(meta.path, RunPath::kFallback);
  EXPECT_EQ(meta.fallback_reason, FallbackReason::kBudgetExceeded);
  // The charge that ran the budget out counts too.
  EXPECT_GT(meta.work_units, budget);
}

TEST(CastStructuredValueTest, TrimsWhenAskedBeforeConverting) {
  EXPECT_EQ(CastStructuredValue("12", false, ValueKind::kInt),
            CaptureValue(int64_t{12}));
  EXPECT_EQ(CastStructuredValue(" 12 ", true, ValueKind::kInt),
            CaptureValue(int64_t{12}));
  // Without trimming, the surrounding spaces are part of the text and the conversion falls back to
  // 0.
  EXPECT_EQ(CastStructuredValue(" 12 ", false, ValueKind::kInt),
            CaptureValue(int64_t{0}));
}

TEST_F(GrokTest, TypedFastRunsClearSlotsToTheirKindsZeroValue) {
  GrokRegexpRef re =
      Compile("%{WORD:a} (?:%{INT:n:int} )?%{WORD:f:float} %{WORD:b:bool}");
  ASSERT_NE(re, nullptr);
  ASSERT_NE(re->fast_matcher(), nullptr);
  const std::vector<ValueKind> kinds = {ValueKind::kString, ValueKind::kInt,
                                        ValueKind::kFloat, ValueKind::kBool};
  // Every slot starts with a value other than its kind's zero, so a slot the matcher forgets to
  // clear shows up.
  std::vector<CaptureValue> out = {std::string_view("stale"), int64_t{7}, 1.5,
                                   true};
  // The matcher is called without `GrokRegexp` around it, so the test must set up the budget
  // itself; both calls below draw on this one.
  MatchBudget budget;
  budget.remaining = FastPathBudget(12, re->fast_matcher()->BudgetSteps());
  // The optional integer takes no part; "x" reads as float 0, "y" as false.
  ASSERT_TRUE(re->fast_matcher()->MatchTyped(out, "w x y", false, kinds,
                                             &budget));
  EXPECT_EQ(out, (std::vector<CaptureValue>{std::string_view("w"), int64_t{0},
                                            0.0, false}));
  // A declined run leaves cleared slots too.
  out = {std::string_view("stale"), int64_t{7}, 1.5, true};
  EXPECT_FALSE(
      re->fast_matcher()->MatchTyped(out, "!", false, kinds, &budget));
  // Zero values keep their declared types after a decline, rather than falling back to an empty
  // variant.
  EXPECT_EQ(out, (std::vector<CaptureValue>{std::string_view(), int64_t{0},
                                            0.0, false}));
}

TEST(GrokRegexpTest, WithoutACompiledExpressionEveryRunFails) {
  GrokRegexp re{GrokRegexp::Parts{}};
  EXPECT_EQ(re.MatchCount(), 0u);
  EXPECT_TRUE(re.Run("x", true).error().Is(ErrNotCompiled));
  EXPECT_TRUE(re.RunWithTypeInfo("x", true).error().Is(ErrNotCompiled));
  // An empty list has the right length for zero captures, so the length check passes and it is the
  // unknown name that makes this false.
  EXPECT_FALSE(re.GetValByName("x", {}).second);
  // `WithTypeInfo` dereferences the pattern without a null check, so this call relies on the
  // constructor putting a pattern in place of the missing one.
  EXPECT_FALSE(re.WithTypeInfo());
}

TEST(RunMetaTest, Strings) {
  EXPECT_EQ(String(RunPath::kRegexp), "regexp");
  EXPECT_EQ(String(RunPath::kFastPath), "fast_path");
  EXPECT_EQ(String(RunPath::kFallback), "fallback");
  // The enum has a fixed underlying type, so casting a number without an enumerator is well
  // defined; such values must give an empty text.
  EXPECT_EQ(String(static_cast<RunPath>(0)), "");
  EXPECT_EQ(String(FallbackReason::kNone), "none");
  EXPECT_EQ(String(FallbackReason::kCompileRisk), "compile_risk");
  EXPECT_EQ(String(FallbackReason::kBudgetExceeded), "budget_exceeded");
  EXPECT_EQ(String(FallbackReason::kFastPathDisabled), "fast_path_disabled");
  EXPECT_EQ(String(FallbackReason::kFastPathMismatch), "fast_path_mismatch");
  EXPECT_EQ(String(static_cast<FallbackReason>(9)), "");
}

TEST(FastPathBudgetTest, Formula) {
  struct Case {
    size_t line;
    int64_t steps;
    int64_t budget;
  };
  // The rows fit 16 units per byte, 96 per step and 2048 on top, capped at 262144: 1000 bytes and
  // 10 steps give 16000 + 960 + 2048 = 19008. Zero or negative steps count as one. The 2^62 rows
  // would overflow 64 bits if simply multiplied, and must end at the cap instead of wrapping.
  const Case cases[] = {
      {1000, 10, 19008},
      {20000, 10, 262144},
      {0, 0, 96 + 2048},
      {0, -5, 96 + 2048},
      {100, 1, 1600 + 96 + 2048},
      {size_t{1} << 62, 1, 262144},
      {10, int64_t{1} << 62, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FastPathBudget(c.line, c.steps), c.budget);
  }
}

TEST_F(GrokTest, WithoutStorageThereIsNoFastMatcher) {
  // The pattern uses no reference because expansion without a storage would fail on one.
  base::Result<GrokPatternRef> p = DenormalizePattern("a(?P<x>b)", nullptr);
  ASSERT_TRUE(p.ok());
  bool asked = false;
  // The builder takes the storage by reference, so there is nothing to pass it when the pointer is
  // null; the flag shows that it is not called at all.
  base::Result<GrokRegexpRef> re = CompileDenormalizedPattern(
      *p, nullptr,
      [&](std::string_view, const PatternStorageIface&,
          const CompiledRegexpMeta&) -> FastMatcherRef {
        asked = true;
        return nullptr;
      });
  ASSERT_TRUE(re.ok());
  EXPECT_FALSE(asked);
}

TEST_F(GrokTest, ConcurrentRunsShareOneExpression) {
  GrokRegexpRef re = Compile("%{COMBINEDAPACHELOG}");
  ASSERT_NE(re, nullptr);
  const std::string line =
      "10.0.0.7 - bob [02/Jan/2024:03:04:05 +0000] \"GET /a?b=c HTTP/1.1\" 200 "
      "512 \"-\" \"curl/8.4\"";
  // Threads only count failures; the total is checked once they have finished.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // One buffer per thread, reused over its 500 runs; sharing one between threads would be a
      // data race.
      Texts out;
      for (int i = 0; i < 500; ++i) {
        // The order matters: a failed run stops the condition before the lookups, which have no
        // values to read then.
        if (!re->RunTo(line, true, &out).ok() ||
            re->GetValByName("auth", out).first != "bob" ||
            re->GetValByName("agent", out).first != "\"curl/8.4\"") {
          ++bad;
        }
      }
    });
  }
  // The threads hold `re`, `line` and `bad` by reference, so they must be joined before the count
  // is read and before these locals go away.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quorvane::grok
