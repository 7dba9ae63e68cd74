#include "src/grok/match/engine.h"

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/grok/match/test_context.h"

namespace quorvane::grok::match {
namespace {

// Slots of DefaultTestContext: w, n, x, a, b, m, y.
enum Slot { kW, kN, kX, kA, kB, kM, kY, kSlots };

struct Outcome {
  bool accepted = false;
  std::array<std::string_view, kSlots> slots;
  Budget budget;
};

Program Build(std::string_view pattern) {
  const MapContext ctx = DefaultTestContext();
  std::optional<Program> program = BuildProgramFromText(pattern, ctx);
  EXPECT_TRUE(program.has_value()) << pattern;
  return program.value_or(Program{});
}

Outcome RunLine(const Program& program, std::string_view line,
                int64_t budget = 1 << 18) {
  Outcome o;
  o.budget.remaining = budget;
  o.accepted = MatchLine(program, o.slots, line, &o.budget);
  return o;
}

TEST(BudgetTest, EveryChargeCountsTheOneThatExhaustsIncluded) {
  Budget b;
  b.remaining = 100;
  EXPECT_TRUE(b.Charge(60));
  EXPECT_FALSE(b.Charge(60));
  EXPECT_TRUE(b.exceeded);
  EXPECT_FALSE(b.Charge(1));
  EXPECT_EQ(b.used, 121);
  EXPECT_EQ(b.remaining, -21);
}

TEST(BudgetTest, AnExhaustedRunDeclinesHavingCountedEveryUnit) {
  // Two backtracking runs over a line of separators: every split of the
  // first tries every split of the second.
  const Program p = Build("%{NOTSPACE:a}x%{GREEDYDATA:b}x%{NOTSPACE:m}y");
  ASSERT_EQ(EngineOf(p), Engine::kBacktracking);
  const Outcome o = RunLine(p, std::string(400, 'x'), 5000);
  EXPECT_FALSE(o.accepted);
  EXPECT_TRUE(o.budget.exceeded);
  EXPECT_GT(o.budget.used, 5000);
  EXPECT_EQ(o.budget.used, 5000 - o.budget.remaining);
}

TEST(SearchTest, AnAbsentFirstLiteralMakesNoAttempt) {
  const Program p = Build("id=%{INT:n} %{WORD:w}");
  const Outcome o = RunLine(p, std::string(200, 'a'));
  EXPECT_FALSE(o.accepted);
  EXPECT_EQ(o.budget.used, 200 / 64 + 1);
}

TEST(SearchTest, GoesPastExactRefusalsOnlyAndDeclinesOtherwise) {
  struct Case {
    const char* pattern;
    const char* line;
    bool accepted;
    Slot slot;
    const char* text;
  };
  const Case cases[] = {
      // The first literal: later occurrences are candidates; an attempt
      // the engine declines ends the run.
      {"id=%{INT:n} %{WORD:w}", "at id=x id=12 ok", false, kN, ""},
      {"id=%{INT:n} %{WORD:w}", "at 3 id=12 ok", true, kN, "12"},
      // "Mai" is no month to the reader but is to the pattern, so the run
      // declines rather than take Jan.
      {"%{MONTH:m} %{INT:n}", "Jan 5 Feb 6", true, kM, "Jan"},
      {"%{MONTH:m} %{INT:n}", "Mai 5 Jan 6", false, kM, ""},
      // A start anchor: one attempt.
      {"^id=%{INT:n}", "x id=1", false, kN, ""},
      {"^id=%{INT:n}", "id=1 x", true, kN, "1"},
      // An end anchor: an attempt that stops short declines.
      {"id=%{INT:n}$", "id=1 x", false, kN, ""},
      {"id=%{INT:n} (?:%{WORD:w}|-)$", "id=1 x y", false, kN, ""},
      {"id=%{INT:n} (?:%{WORD:w}|-)$", "id=1 x", true, kW, "x"},
  };
  for (const Case& c : cases) {
    const Outcome o = RunLine(Build(c.pattern), c.line);
    EXPECT_EQ(o.accepted, c.accepted) << c.pattern << " on " << c.line;
    if (o.accepted) {
      EXPECT_EQ(o.slots[c.slot], c.text) << c.pattern;
    }
  }
}

// A first reader sees the rest of the line from each attempted start: its
// acceptance ends the run with its writes, its decline lets the program try
// the same position, and positions the search passes over exactly are never
// offered to it.
TEST(SearchTest, AFirstReaderIsTriedAtEachAttemptedStart) {
  struct Seen {
    std::vector<std::string> starts;
    std::string_view accept_at;
  };
  auto reader = [](const void* ctx, std::span<std::string_view> out,
                   std::string_view rest) {
    auto* seen = static_cast<Seen*>(const_cast<void*>(ctx));
    seen->starts.emplace_back(rest);
    if (rest != seen->accept_at) return false;
    out[kN] = rest.substr(3, 2);
    return true;
  };
  const Program p = Build("id=%{INT:n} %{WORD:w}");
  struct Case {
    const char* accept_at;
    bool accepted;
    const char* n;
    const char* w;
  };
  const Case cases[] = {
      // The reader takes the first attempt.
      {"id=12 ok id=34 no", true, "12", ""},
      // It declines there and the program reads the same position.
      {"id=34 no", true, "12", "ok"},
  };
  for (const Case& c : cases) {
    Seen seen;
    seen.accept_at = c.accept_at;
    Outcome o;
    o.budget.remaining = 1 << 18;
    o.accepted = MatchLine(p, o.slots, "at id=12 ok id=34 no", &o.budget,
                           AttemptReader{+reader, &seen});
    EXPECT_EQ(o.accepted, c.accepted);
    EXPECT_EQ(o.slots[kN], c.n);
    EXPECT_EQ(o.slots[kW], c.w);
    EXPECT_EQ(seen.starts, std::vector<std::string>{"id=12 ok id=34 no"});
  }
}

TEST(EngineTest, GreedyDataTakesTheLastLiteralWhereTheRestMatches) {
  const Program p = Build("%{GREEDYDATA:a}: %{WORD:w}");
  ASSERT_EQ(EngineOf(p), Engine::kBacktracking);
  Outcome o = RunLine(p, "a: b: c");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kA], "a: b");
  EXPECT_EQ(o.slots[kW], "c");
  o = RunLine(p, "a: b: !");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kA], "a");
  EXPECT_EQ(o.slots[kW], "b");
}

TEST(EngineTest, NotSpaceSplitsSkipSpacesButHoldVerticalTabs) {
  const Program p = Build("%{NOTSPACE:a}x%{NOTSPACE:b}");
  ASSERT_EQ(EngineOf(p), Engine::kBacktracking);
  // "axb\t" is refused; the next shorter split is taken.
  Outcome o = RunLine(p, "axb\txc");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kA], "a");
  EXPECT_EQ(o.slots[kB], "b");
  o = RunLine(p, "a\vxbxc");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kA], "a\vxb");
  EXPECT_EQ(o.slots[kB], "c");
}

TEST(EngineTest, AnOptionalStepIsTakenFirstAndItsWritesUndoneWhenSkipped) {
  const Program p = Build("%{WORD:a} (?:%{INT:n} )?%{WORD:b}");
  ASSERT_EQ(EngineOf(p), Engine::kBacktracking);
  Outcome o = RunLine(p, "a 1 b");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kN], "1");
  EXPECT_EQ(o.slots[kB], "b");
  o = RunLine(p, "a 1");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kN], "");
  EXPECT_EQ(o.slots[kB], "1");
}

TEST(EngineTest, AlternationWhosePrefixesAllMissTriesNoAlternative) {
  const Program p = Build("(?:GET|POST) %{WORD:w}");
  ASSERT_EQ(EngineOf(p), Engine::kLinear);
  // Candidate 5, attempt 2, the alternation's step visit 1.
  EXPECT_EQ(RunLine(p, "PUT x").budget.used, 8);
  // A hit pays 2 for its alternative and 1 for the alternative's step.
  const Outcome hit = RunLine(p, "GET x");
  EXPECT_TRUE(hit.accepted);
  EXPECT_EQ(hit.slots[kW], "x");
}

TEST(EngineTest, AChangeLogUndoesAFailedAlternativesWrites) {
  const Program p = Build("id=%{INT:n} (?:%{WORD:w} %{INT:x}|%{WORD:a} -)");
  ASSERT_EQ(EngineOf(p), Engine::kChangeLog);
  const Outcome o = RunLine(p, "id=1 b -");
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.slots[kW], "");
  EXPECT_EQ(o.slots[kA], "b");
}

TEST(ChangeBufferTest, AGrownLogReturnsEmptyWithRoomForSixteen) {
  std::unique_ptr<ChangeBuffer> b = TakeChangeBuffer(3);
  EXPECT_TRUE(b->changes.empty());
  EXPECT_GE(b->changes.capacity(), 16u);
  ChangeBuffer* const held = b.get();
  for (int i = 0; i < 300; ++i) b->changes.push_back(Change{i, "x"});
  PutChangeBuffer(std::move(b));
  b = TakeChangeBuffer(1);
  EXPECT_EQ(b.get(), held);
  EXPECT_TRUE(b->changes.empty());
  EXPECT_EQ(b->changes.capacity(), 16u);
  // A request above the room gets a larger log.
  PutChangeBuffer(std::move(b));
  b = TakeChangeBuffer(40);
  EXPECT_GE(b->changes.capacity(), 40u);
  PutChangeBuffer(std::move(b));
}

}  // namespace
}  // namespace quorvane::grok::match
